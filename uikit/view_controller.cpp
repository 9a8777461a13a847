/*
 * Creates a parentless QWidget and passes both its first and later sizes through resize(), which
 * clamps each dimension separately.
 */
#include "uikit/view_controller.hpp"

#include <algorithm>

#include <QWidget>

namespace vexo::uikit {

ViewController::ViewController(int width, int height) : view_(std::make_unique<QWidget>()) { resize(width, height); }

// Defined here because deleting the view needs the full QWidget type, which the header only
// declares.
ViewController::~ViewController() = default;

void ViewController::resize(int width, int height) { view_->resize(std::max(width, 0), std::max(height, 0)); }

QSize ViewController::size() const { return view_->size(); }

}  // namespace vexo::uikit
