// The in-process loopback-exemption list: SIDs out and in through the SID
// service, every SID released, a SID the service does not hold refused.

#include <gtest/gtest.h>

#include "platform/fake/fake_security_ids.hpp"
#include "platform/linux/loopback_exemptions_linux.hpp"

namespace vexo::platform {
namespace {

// Installs a counting SID service for each test, so the list and the test convert and release SIDs
// through the same object.
class InProcessExemptionList : public ::testing::Test {
 protected:
  void SetUp() override { set_security_ids(ids_); }
  void TearDown() override { set_security_ids(nullptr); }
  std::shared_ptr<FakeSecurityIds> ids_ = std::make_shared<FakeSecurityIds>();
  InProcessLoopbackExemptions list_;
};

TEST_F(InProcessExemptionList, ReplacesAndReadsBackThroughSids) {
  const std::vector<std::string> texts{"S-1-15-2-1-2-3", "S-1-15-2-4"};
  {
    std::vector<OwnedSid> sids;
    // Each OwnedSid gives its SID back to ids_ when the block ends; the handles below only borrow
    // them.
    for (const auto& t : texts) sids.emplace_back(ids_, *ids_->sid_from_text(t));
    std::vector<SidHandle> handles;
    for (const auto& s : sids) handles.push_back(s.handle());
    ASSERT_TRUE(list_.replace(handles));
  }
  // The SIDs passed in are released by now, so the list has to keep their texts and not the
  // handles.
  EXPECT_EQ(list_.texts(), texts);
  {
    auto read = list_.read();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(ids_->sid_text((*read)[1].handle()), texts[1]);
  }
  // Both the SIDs made here and those handed out by read() have been returned, none of them
  // wrongly.
  EXPECT_EQ(ids_->outstanding(), 0u);
  EXPECT_EQ(ids_->bad_releases(), 0u);
}

TEST_F(InProcessExemptionList, AnUnknownSidIsRefusedAndTheListKept) {
  list_.set_texts({"S-1-15-2-9"});
  // An address the service never handed out; it is only compared, as the refusal has to come
  // without reading through it.
  const SidHandle stray{reinterpret_cast<void*>(0x1234), SidOrigin::FromText};
  auto refused = list_.replace(std::span<const SidHandle>(&stray, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrorInvalidParameter);
  EXPECT_EQ(list_.texts(), std::vector<std::string>{"S-1-15-2-9"});
}

}  // namespace
}  // namespace vexo::platform
