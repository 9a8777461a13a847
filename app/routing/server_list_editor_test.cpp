#include "app/routing/server_list_editor.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

// The card: keeps the list and hands it back, as the DNS cards do.
struct EditorCard {
  // The theme goes on the root before the editor is made, since the editor's constructor already
  // reads it.
  explicit EditorCard(QStringList start, bool locked = false) : list(std::move(start)) {
    shell::installTheme(root.get(), shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {}));
    ServerListEditor::Inputs in;
    in.addresses = list;
    in.keyPrefix = QStringLiteral("default-direct");
    in.locked = locked;
    in.emptyNote = QStringLiteral("Uses the network's servers");
    // setAddresses runs inside the callback, so the editor rebuilds its rows while its own signal
    // is still being delivered.
    in.onAdd = [this](const QString& text) {
      calls << QStringLiteral("add:") + text;
      list << text;
      editor->setAddresses(list);
    };
    // Edits are recorded but the list is not handed back, so typing alone does not reach
    // setAddresses here.
    in.onEdit = [this](int i, const QString& text) { calls << QStringLiteral("edit:%1:%2").arg(i).arg(text); };
    in.onRemove = [this](int i) {
      calls << QStringLiteral("remove:%1").arg(i);
      list.removeAt(i);
      editor->setAddresses(list);
    };
    editor = new ServerListEditor(in, root.get());
    new QVBoxLayout(root.get());
    root->layout()->addWidget(editor);
    root->show();
  }
  template <class T>
  T* find(const QString& name) {
    return root->findChild<T*>(name);
  }

  // Declared first because members are initialised in order and the root widget needs a running
  // application.
  QApplication& app = app::testing::ensureQtApp();
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  QStringList list;
  QStringList calls;
  // Owned by root through Qt's parent link.
  ServerListEditor* editor = nullptr;
};

TEST(ServerListEditorTest, AddPassesTheTrimmedAddressAndBlanksNothing) {
  EditorCard card({});
  EXPECT_TRUE(card.find<QLabel>("default-direct-empty-note"));
  auto* field = card.find<QLineEdit>("default-direct-add-field");
  QTest::keyClicks(field, "   ");
  card.find<QPushButton>("default-direct-add")->click();
  EXPECT_TRUE(card.calls.isEmpty());
  // Blank input returns before the field is cleared.
  EXPECT_EQ(field->text(), "   ");
  field->setText("  1.1.1.1 ");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(card.calls, QStringList{"add:1.1.1.1"});
  EXPECT_TRUE(field->text().isEmpty());
  // The count went from 0 to 1, so the rows were rebuilt and the empty note went with the old
  // content.
  ASSERT_TRUE(card.find<QLineEdit>("default-direct-0"));
  EXPECT_EQ(card.find<QLineEdit>("default-direct-0")->text(), "1.1.1.1");
  EXPECT_FALSE(card.find<QLabel>("default-direct-empty-note"));
}

TEST(ServerListEditorTest, ALockedListShowsDisabledFieldsOnly) {
  EditorCard card({"8.8.8.8", "9.9.9.9"}, true);
  for (const char* name : {"default-direct-0", "default-direct-1"}) {
    ASSERT_TRUE(card.find<QLineEdit>(name));
    EXPECT_FALSE(card.find<QLineEdit>(name)->isEnabled());
  }
  // A locked editor leaves these widgets out instead of disabling them.
  EXPECT_FALSE(card.find<QPushButton>("default-direct-remove-0"));
  EXPECT_FALSE(card.find<QLineEdit>("default-direct-add-field"));
  EXPECT_FALSE(card.find<QPushButton>("default-direct-add"));
}

TEST(ServerListEditorTest, EditsPassAsTypedAndRemovingReKeysTheRows) {
  EditorCard card({"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  auto* second = card.find<QLineEdit>("default-direct-1");
  // Two key presses give two callbacks, and the first shows that the trailing blank is passed on
  // untrimmed.
  QTest::keyClicks(second, " x");
  EXPECT_EQ(card.calls, (QStringList{"edit:1:8.8.8.8 ", "edit:1:8.8.8.8 x"}));
  // The card's list back, equal but for blanks: the field keeps its text.
  second->setText("8.8.8.8 ");
  // Three addresses for three rows takes the in-place path, so the pointer in second stays valid
  // for the next check.
  card.editor->setAddresses({"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  EXPECT_EQ(second->text(), "8.8.8.8 ");
  card.calls.clear();
  card.find<QPushButton>("default-direct-remove-0")->click();
  // The removed rows wait for deleteLater; this deletes them now, so second must not be used
  // below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(card.calls, QStringList{"remove:0"});
  // The names are reused at once: what was row 1 is now row 0, and the last index is gone.
  EXPECT_EQ(card.find<QLineEdit>("default-direct-0")->text(), "8.8.8.8");
  EXPECT_EQ(card.find<QLineEdit>("default-direct-1")->text(), "9.9.9.9");
  EXPECT_FALSE(card.find<QLineEdit>("default-direct-2"));
}

TEST(ServerListEditorGrab, EditableAndLockedInBothLooks) {
  app::testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  QStringList files;
  for (const bool locked : {false, true}) {
    files += app::testing::grabScreens(
        locked ? QStringLiteral("dns-server-list-locked") : QStringLiteral("dns-server-list"),
        [locked] {
          auto* root = new QWidget;
          auto* column = new QVBoxLayout(root);
          ServerListEditor::Inputs in;
          in.addresses = {"1.1.1.1", "https://dns.example/dns-query"};
          in.keyPrefix = QStringLiteral("default-remote");
          in.locked = locked;
          column->addWidget(new ServerListEditor(in, root));
          column->addStretch(1);
          return root;
        },
        looks);
  }
  // files adds up over both passes of the loop, unlocked and locked.
  EXPECT_EQ(files.size(), 8);
}

}  // namespace
}  // namespace vexo::app::routing
