// The restart notes: their formats, the start-up reads that use each note
// once, and the freshness window in both directions.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/restart_records.hpp"

namespace vexo::app::shell {
namespace restart_records_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// 2026-01-01T00:00:00Z.
const RecordTime kNow = RecordTime(std::chrono::seconds(1767225600));

std::string noteAt(RecordTime at) { return recordTimeText(at).toStdString(); }

void writeNote(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string readNote(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

LogSink recordTo(Lines& lines) {
  return [&lines](const std::string& line) { lines.push_back(line); };
}

class RestartRecordsTest : public ::testing::Test {
 protected:
  fs::path folder() const { return fs::path(dir_.path().toStdString()); }
  fs::path marker() const { return gpuRelaunchMarkerFile(folder()); }
  UpdateResumeFile resumeFile() const {
    const fs::path f = folder();
    return UpdateResumeFile([f] { return f; });
  }
  QTemporaryDir dir_;
  Lines log_;
};

TEST(RestartRecordTimes, FreshWithinTheWindowEitherWay) {
  const struct {
    std::chrono::seconds offset;  // at = now + offset
    std::chrono::seconds window;
    bool fresh;
  } cases[] = {{-299s, 300s, true},   {-300s, 300s, true},   {-301s, 300s, false},       {299s, 300s, true},
               {301s, 300s, false},   {-3599s, 3600s, true}, {-3601s, 3600s, false},     {3599s, 3600s, true},
               {3601s, 3600s, false}, {0s, 300s, true},      {-86400s * 3, 300s, false}, {86400s * 3, 300s, false}};
  for (const auto& c : cases)
    EXPECT_EQ(isFreshRecord(kNow, kNow + c.offset, c.window), c.fresh)
        << c.offset.count() << " s in " << c.window.count();
}

TEST(RestartRecordTimes, WrittenAsUtcWithMillisecondsAndZ) {
  EXPECT_EQ(recordTimeText(kNow + 1500ms), QStringLiteral("2026-01-01T00:00:01.500Z"));
  EXPECT_EQ(parseRecordTime(QStringLiteral("2026-01-01T02:00:01.500+02:00")), kNow + 1500ms);
  EXPECT_EQ(parseRecordTime(QStringLiteral("yesterday")), std::nullopt);
}

TEST(GpuRelaunchMarkerFormat, CompactObjectWithNullForNoTunnel) {
  EXPECT_EQ(gpuRelaunchMarkerText({std::nullopt, {}, kNow}).toStdString(),
            R"({"at":"2026-01-01T00:00:00.000Z","corporate_ids":[],"zavira_id":null})");
  EXPECT_EQ(gpuRelaunchMarkerText({std::string(), {"c1", "", "c2"}, kNow}).toStdString(),
            R"({"at":"2026-01-01T00:00:00.000Z","corporate_ids":["c1","c2"],"zavira_id":null})");
  const GpuRelaunchMarker up{"wg-1", {"c1"}, kNow};
  EXPECT_EQ(parseGpuRelaunchMarker(gpuRelaunchMarkerText(up)), up);
}

TEST(GpuRelaunchMarkerFormat, AnythingButAWellFormedMarkerIsNone) {
  const std::string at = R"("at":"2026-01-01T00:00:00.000Z")";
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {"{" + at + "}", true},
      {R"({"zavira_id":"","corporate_ids":null,)" + at + "}", true},
      {R"({"zavira_id":"a","corporate_ids":["x",""],)" + at + "}", true},
      {R"({"zavira_id":"a","corporate_ids":["x",7],)" + at + "}", false},  // a number among the ids
      {R"({"zavira_id":"a","corporate_ids":"x",)" + at + "}", false},
      {R"({"zavira_id":5,)" + at + "}", false},
      {R"({"zavira_id":"a"})", false},
      {R"({"zavira_id":"a","at":"soon"})", false},
      {R"({"zavira_id":"a","at":17})", false},
      {"[1,2]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseGpuRelaunchMarker(QString::fromStdString(c.text)).has_value(), c.parses) << c.text;
  const auto skipped = parseGpuRelaunchMarker(
      QString::fromStdString(R"({"zavira_id":"","corporate_ids":["x",""],)" + at + "}"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->zaviraId, std::nullopt);
  EXPECT_EQ(skipped->corporateIds, std::vector<std::string>{"x"});
}

TEST_F(RestartRecordsTest, TheMarkerIsUsedWithin300sEitherWayAndAlwaysDeleted) {
  const struct {
    std::chrono::seconds age;  // at = now - age
    bool used;
  } cases[] = {{299s, true}, {301s, false}, {-299s, true}, {-301s, false}, {-86400s, false}};
  for (const auto& c : cases) {
    writeNote(marker(), gpuRelaunchMarkerText({"wg-1", {"c1"}, kNow - c.age}).toStdString());
    writeNote(fs::path(marker().string() + ".tmp"), "left over");
    const auto read = readGpuRelaunchMarker(marker(), kNow, recordTo(log_));
    EXPECT_EQ(read.has_value(), c.used) << c.age.count();
    if (read) {
      EXPECT_EQ(*read, (GpuRelaunchMarker{"wg-1", {"c1"}, kNow - c.age}));
    }
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(marker().string() + ".tmp"));
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(RestartRecordsTest, AMalformedMarkerIsDeletedQuietlyAnUnreadableOneIsLogged) {
  writeNote(marker(), R"({"zavira_id":"a","corporate_ids":[1],"at":")" + noteAt(kNow) + "\"}");
  EXPECT_EQ(readGpuRelaunchMarker(marker(), kNow, recordTo(log_)), std::nullopt);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(log_.empty());

  writeNote(marker(), "\xff\xfe{}");
  EXPECT_EQ(readGpuRelaunchMarker(marker(), kNow, recordTo(log_)), std::nullopt);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(log_, Lines{"gpu relaunch: marker not read (RecordReadError)"});

  log_.clear();
  EXPECT_EQ(readGpuRelaunchMarker(marker(), kNow, recordTo(log_)), std::nullopt);  // no file
  EXPECT_TRUE(log_.empty());
}

TEST_F(RestartRecordsTest, WritingTheMarkerMakesItsFolder) {
  const fs::path file = folder() / "new" / "deeper" / kGpuRelaunchMarkerName;
  auto written = writeGpuRelaunchMarker(file, {"wg-1", {}, kNow});
  ASSERT_TRUE(written.ready());
  EXPECT_FALSE(written.failed());
  EXPECT_EQ(readNote(file), R"({"at":"2026-01-01T00:00:00.000Z","corporate_ids":[],"zavira_id":"wg-1"})");
}

TEST(UpdateResumeFormat, KeysInOrderAndCorporateIdsOnlyWhenThere) {
  EXPECT_EQ(updateResumeText({std::nullopt, {""}, "", "0.2.0", kNow}).toStdString(),
            R"({"zavira_id":null,"from_build":"","to_build":"0.2.0","at":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(
      updateResumeText({"wg-\"1\"", {"c1", "", "c2"}, "0.1.0", "0.2.0", kNow}).toStdString(),
      R"({"zavira_id":"wg-\"1\"","corporate_ids":["c1","c2"],"from_build":"0.1.0","to_build":"0.2.0","at":"2026-01-01T00:00:00.000Z"})");
  const UpdateResumeRecord r{"wg-1", {"c1"}, "0.1.0", "0.2.0", kNow};
  EXPECT_EQ(parseUpdateResume(updateResumeText(r)), r);
}

TEST(UpdateResumeFormat, RecordChecks) {
  const std::string at = R"("at":"2026-01-01T00:00:00.000Z")";
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {R"({"from_build":"","to_build":"0.2.0",)" + at + "}", true},  // no corporate ids, no tunnel
      {R"({"zavira_id":"","from_build":"0.1.0","to_build":"0.2.0",)" + at + "}", true},
      {R"({"from_build":"0.1.0","to_build":"",)" + at + "}", false},  // empty to_build
      {R"({"from_build":"0.1.0",)" + at + "}", false},
      {R"({"to_build":"0.2.0",)" + at + "}", false},
      {R"({"from_build":1,"to_build":"0.2.0",)" + at + "}", false},
      {R"({"corporate_ids":[true],"from_build":"","to_build":"0.2.0",)" + at + "}", false},
      {R"({"from_build":"","to_build":"0.2.0","at":""})", false},
      {"null", false},
      {"{", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseUpdateResume(QString::fromStdString(c.text)).has_value(), c.parses) << c.text;
}

TEST_F(RestartRecordsTest, TheResumeVerdictComesFromTheRunningBuildWithin3600s) {
  const struct {
    std::chrono::seconds age;
    std::string from, to;
    UpdateResumeVerdict verdict;
  } cases[] = {
      {3599s, "0.1.0", "0.2.0", UpdateResumeVerdict::updated},
      {-3599s, "0.1.0", "0.2.0", UpdateResumeVerdict::updated},
      {3601s, "0.1.0", "0.2.0", UpdateResumeVerdict::none},
      {-3601s, "0.1.0", "0.2.0", UpdateResumeVerdict::none},
      {10s, "0.1.0", "0.3.0", UpdateResumeVerdict::notInstalled},
      {10s, "0.2.0", "0.3.0", UpdateResumeVerdict::notInstalled},  // from_build is the running one
  };
  for (const auto& c : cases) {
    const UpdateResumeRecord record{"wg-1", {"c1"}, c.from, c.to, kNow - c.age};
    auto written = resumeFile().write(record);
    ASSERT_FALSE(written.failed());
    writeNote(fs::path(resumeFile().path().string() + ".tmp"), "x");
    const UpdateResumeResult result = readUpdateResumeAtStart(kNow, resumeFile(), "0.2.0", recordTo(log_));
    EXPECT_EQ(result.verdict, c.verdict) << c.age.count() << " " << c.to;
    EXPECT_EQ(result.record.has_value(), c.verdict != UpdateResumeVerdict::none);
    if (result.record) {
      EXPECT_EQ(*result.record, record);
    }
    EXPECT_FALSE(fs::exists(resumeFile().path()));
    EXPECT_FALSE(fs::exists(resumeFile().path().string() + ".tmp"));
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(RestartRecordsTest, ADamagedOrUnreadableResumeIsNoRecordAndGone) {
  for (const std::string& text : {std::string(R"({"to_build":""})"), std::string("\xc3\x28")}) {
    writeNote(resumeFile().path(), text);
    EXPECT_EQ(readUpdateResumeAtStart(kNow, resumeFile(), "0.2.0", recordTo(log_)), UpdateResumeResult{});
    EXPECT_FALSE(fs::exists(resumeFile().path()));
  }
  EXPECT_EQ(readUpdateResumeAtStart(kNow, resumeFile(), "0.2.0", recordTo(log_)), UpdateResumeResult{});
  EXPECT_TRUE(log_.empty());
}

TEST_F(RestartRecordsTest, ResumeFileWritesMakeTheFolder) {
  const fs::path f = folder() / "sub";
  const UpdateResumeFile file([f] { return f; });
  EXPECT_EQ(file.path(), f / "update_resume.json");
  ASSERT_FALSE(file.write({std::nullopt, {}, "", "0.2.0", kNow}).failed());
  EXPECT_TRUE(fs::exists(file.path()));
}

TEST(UpdateFolder, TheStateFolderElseOneLogLine) {
  Lines log;
  EXPECT_EQ(findUpdateFolder(fs::path("/state"), recordTo(log)), fs::path("/state"));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(findUpdateFolder(std::nullopt, recordTo(log)), std::nullopt);
  EXPECT_EQ(log, Lines{"update folder: not found (UpdateFolderNotFound); no automatic update this run"});
}

}  // namespace restart_records_test
}  // namespace vexo::app::shell
