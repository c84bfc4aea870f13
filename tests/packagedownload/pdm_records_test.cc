// The handle API's refusals, the status-bit and error-code tables, error detail text,
// progress accounting, the workflow table and the work folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>

#include "packagedownload/package_download.h"
#include "packagedownload/pdm_instance.h"
#include "platform/root_prefix.h"
#include "tests/packagedownload/pdm_support.h"

namespace {

namespace pdm = tovin::PackageDownloadManager;
using pdmtest::PdmLogCapture;
using pdmtest::RecordingIntercept;

// The workflow generator has no row for this type, so it adds an empty one and a run passes from
// start to complete without handling a state. Tests can thus drive the handle API through a whole
// run with no network.
constexpr int32_t kEmptyWorkflowType = 77;

// Makes the smallest parameter set that init accepts for a location that is not empty. The default
// URL is only recorded or split into its parts: no test here starts a run that would fetch it.
pdm::PdmInitParams params(int32_t type, const std::string& location,
                          const std::string& url = "http://127.0.0.1:9/dir/file.bin") {
  pdm::PdmInitParams p;
  p.initData.operationType = type;
  p.initData.initiatorUrl = url;
  p.initData.operationLocation = location;
  return p;
}

// Owns one instance for a test's scope, so that a failed ASSERT, which returns early, still
// destroys it. The API takes the address of the handle, hence the `&i.h` in the calls. Do not copy
// a Handle, as both copies would destroy the same instance.
struct Handle {
  Handle() { pdm::createPdmInstance(&h); }
  ~Handle() { pdm::destroyPdmInstance(&h); }
  pdm::PdmInstance* h = nullptr;
};

// Catches: a refusal that runs anyway, or the wrong message for the first empty field.
struct InitCase {
  const char* name;
  int32_t type;
  const char* url;
  const char* location;
  const char* data;
  int result;
  // Null marks a row that init accepts. The test chooses its branch by this field, not by
  // `result`.
  const char* message;
};

class PdmInitChecks : public ::testing::TestWithParam<InitCase> {};

// Init stops at the first empty field, so the message shows the order of the checks: with neither
// URL nor location, the URL is named. Type 2 is checked for its data in place of the URL, which is
// why it passes with data and an empty URL.
TEST_P(PdmInitChecks, RefusesInOrder) {
  const InitCase& c = GetParam();
  PdmLogCapture log;
  Handle i;
  pdm::PdmInitParams p = params(c.type, c.location, c.url);
  p.initData.initiatorData = c.data;
  EXPECT_EQ(c.result, pdm::initPdmInstance(&i.h, p));
  if (c.message) {
    EXPECT_TRUE(log.has(std::string("ERROR|PackageDownloadManager|") + c.message)) << log.all();
    // A refused init must leave the instance marked as not initialised, because that mark is what
    // makes the later start return -40 instead of running with incomplete parameters.
    EXPECT_EQ(0, i.h->context.initialised);
    EXPECT_EQ(-40, pdm::startPdm(&i.h));
  } else {
    EXPECT_EQ(1, i.h->context.initialised);
  }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PdmInitChecks,
    ::testing::Values(InitCase{"no_url", 1, "", "/x", "", -10,
                               "Failed to Init PDM instance as the initiator URL is empty"},
                      InitCase{"no_url_and_no_location", 0, "", "", "", -10,
                               "Failed to Init PDM instance as the initiator URL is empty"},
                      InitCase{"no_location", 1, "http://h/f", "", "", -10,
                               "Failed to Init PDM instance as the operation URL is empty"},
                      InitCase{"type2_no_data_no_url", 2, "", "/x", "", -10,
                               "Failed to Init PDM instance as the initiator data is empty"},
                      InitCase{"type2_no_location", 2, "", "", "<manifest/>", -10,
                               "Failed to Init PDM instance as the operation URL is empty"},
                      InitCase{"type2_data_without_url", 2, "", "/x", "<manifest/>", 0, nullptr},
                      InitCase{"type1_complete", 1, "http://h/f", "/x", "", 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: an API function that dereferences a missing instance.
TEST(PdmApi, NullHandlesAreRefusedAndDestroyLeavesNull) {
  // There are two kinds of null here: a handle that holds null, and a null address of a handle.
  // Destroy must accept both, while the other calls are only required to return something other
  // than 0 for the first kind.
  pdm::PdmInstance* none = nullptr;
  pdm::PdmStatus s;
  pdm::PdmError e;
  EXPECT_NE(0, pdm::getPdmStatus(&none, &s));
  EXPECT_NE(0, pdm::getPdmError(&none, &e));
  EXPECT_NE(0, pdm::startPdm(&none));
  EXPECT_NE(0, pdm::cancelPdm(&none));
  EXPECT_NE(0, pdm::resumePdm(&none));
  pdm::destroyPdmInstance(&none);
  EXPECT_EQ(nullptr, none);
  pdm::destroyPdmInstance(nullptr);
}

// Catches: a refused call that still starts something, or leaves a status or an error behind
// that a caller polling the handle would act on.
TEST(PdmApi, UninitialisedInstanceRefusesStartResumeCancel) {
  Handle i;
  EXPECT_EQ(-40, pdm::startPdm(&i.h));
  EXPECT_EQ(-40, pdm::resumePdm(&i.h));
  EXPECT_EQ(-40, pdm::cancelPdm(&i.h));
  EXPECT_FALSE(i.h->managerThreadRunning());
  // A new instance already reads as closed (8), with progress -1 for nothing reported yet. The
  // refused calls must leave exactly these values and the empty, retryable error record.
  EXPECT_EQ(8u, pdmtest::statusOf(&i.h).statusBits);
  EXPECT_EQ(-1, pdmtest::statusOf(&i.h).progressPercent);
  const pdm::PdmError e = pdmtest::errorOf(&i.h);
  EXPECT_EQ(0, e.code);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ("", e.message);
}

// The status bits decide what the API accepts. Each row puts an initialised instance (whose
// workflow is empty) into one run status and tries start, resume and cancel on it.
struct StatusCase {
  // The status forced on the instance before the call. Start is refused with 30 while a run is
  // paused or running (1, 2, 16), and resume with -1 unless it is paused (1, 2). Cancel returns 0
  // in every row, but only turns those three active states into closed; 4, 8 and 32 stay as they
  // were.
  uint32_t status;
  int start;
  int resume;
  int cancel;
  uint32_t afterCancel;
};

class PdmStatusBitsTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(PdmStatusBitsTable, DecidesTheApiResults) {
  const StatusCase& c = GetParam();
  pdmtest::TempDir dir;
  PdmLogCapture log;
  for (const char* action : {"start", "resume", "cancel"}) {
    SCOPED_TRACE(action);
    // Each action gets its own instance, since a call that succeeds changes the status that the
    // next action would be tried on.
    Handle i;
    ASSERT_EQ(0, pdm::initPdmInstance(&i.h, params(kEmptyWorkflowType, dir.path())));
    // The status is written under the instance mutex, as a manager thread and pollers share it.
    // The lock is released before the API calls below. No manager thread exists at this point, so
    // nothing else moves the forced value on.
    i.h->mutex.Lock();
    i.h->setRunStatus(c.status);
    i.h->mutex.Unlock();
    EXPECT_EQ(c.status, pdmtest::statusOf(&i.h).statusBits);
    if (std::string(action) == "start") {
      EXPECT_EQ(c.start, pdm::startPdm(&i.h));
      if (c.start == 30) {
        EXPECT_TRUE(log.has("INFO||PDM is either running already or closed"));
        EXPECT_FALSE(i.h->managerThreadRunning());
      } else {
        // An empty workflow completes at the first check.
        EXPECT_TRUE(pdmtest::waitStatus(&i.h, [](uint32_t s) { return s == 32; }));
      }
    } else if (std::string(action) == "resume") {
      EXPECT_EQ(c.resume, pdm::resumePdm(&i.h));
      // A resume that is accepted shows running (16), as for row 1. One that is refused must leave
      // the forced status alone, so row 32 still reads 32.
      EXPECT_EQ(c.resume == 0 ? 16u : c.status, pdmtest::statusOf(&i.h).statusBits);
    } else {
      EXPECT_EQ(c.cancel, pdm::cancelPdm(&i.h));
      EXPECT_EQ(c.afterCancel, pdmtest::statusOf(&i.h).statusBits);
    }
    // Back to a state that destroy need not wait on.
    pdm::cancelPdm(&i.h);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PdmStatusBitsTable,
                         ::testing::Values(StatusCase{1, 30, 0, 0, 8},    // paused by client
                                           StatusCase{2, 30, 0, 0, 8},    // paused by error
                                           StatusCase{4, 0, -1, 0, 4},    // failed
                                           StatusCase{8, 0, -1, 0, 8},    // closed
                                           StatusCase{16, 30, -1, 0, 8},  // running
                                           StatusCase{32, 0, -1, 0, 32}   // complete
                                           ));

TEST(PdmApi, ResumeRefusalNamesTheStatus) {
  pdmtest::TempDir dir;
  PdmLogCapture log;
  Handle i;
  ASSERT_EQ(0, pdm::initPdmInstance(&i.h, params(kEmptyWorkflowType, dir.path())));
  // After init alone the status is still 8, so this is the refusal for a run that was never
  // started, and the message has to end in that number.
  EXPECT_EQ(-1, pdm::resumePdm(&i.h));
  EXPECT_TRUE(
      log.has("INFO||PDM is not paused or paused by error so it might be "
              "running/stopped so no need to resume. State is 8"))
      << log.all();
  EXPECT_EQ(0, pdm::cancelPdm(&i.h));
  // The message speaks of a complete run although the status is 8: cancel treats a closed run like
  // a completed one and still returns 0.
  EXPECT_TRUE(log.has("TRACE||PDM is already complete so no need to cancel."));
}

// Catches: a resume that leaves the last error in place, or misses the status.
TEST(PdmApi, ResumeClearsTheErrorRecord) {
  pdmtest::TempDir dir;
  Handle i;
  ASSERT_EQ(0, pdm::initPdmInstance(&i.h, params(kEmptyWorkflowType, dir.path())));
  i.h->mutex.Lock();
  // The retryable flag picks the status: true gives paused by error (2), which is what allows the
  // resume below, while false would give failed (4) and a refused resume. The empty text comes
  // back as "P:-50", because reporting adds the code itself.
  pdm::reportPdmError(i.h, pdm::PdmError(-50, true, ""), false);
  i.h->mutex.Unlock();
  EXPECT_EQ(2u, pdmtest::statusOf(&i.h).statusBits);
  EXPECT_EQ("P:-50", pdmtest::errorOf(&i.h).message);
  EXPECT_EQ(0, pdm::resumePdm(&i.h));
  pdm::PdmError e = pdmtest::errorOf(&i.h);
  EXPECT_EQ(0, e.code);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ("", e.message);
  EXPECT_EQ(16u, pdmtest::statusOf(&i.h).statusBits);
  pdm::cancelPdm(&i.h);
}

TEST(PdmDetailText, PairsGoInFront) {
  struct Case {
    std::string before;
    const char* key;
    int value;
    std::string after;
  };
  // A comma is written only when there is text behind the new pair, so an empty text gives "G:-70"
  // with no trailing comma. Existing text is not parsed, as "x" shows. The last two rows cover
  // both ends of the int range; the lowest is written as a subtraction because its digits alone do
  // not fit an int.
  for (const Case& c : {Case{"", "G", -70, "G:-70"}, Case{"G:-70", "PS", 5, "PS:5,G:-70"},
                        Case{"PS:5,G:-70", "P", -190, "P:-190,PS:5,G:-70"},
                        Case{"", "P", -220, "P:-220"}, Case{"x", "K", 2147483647, "K:2147483647,x"},
                        Case{"", "K", -2147483647 - 1, "K:-2147483648"}}) {
    std::string text = c.before;
    pdm::addPdmKeyValue(text, c.key, c.value);
    EXPECT_EQ(c.after, text);
  }
}

// The engine's error codes as the package download error reaches the caller: the mapped code,
// the detail text with the extended code, the retryable flag, the status and the URL.
struct EngineErrorCase {
  int32_t engineCode;
  int32_t pdmCode;
};

class PdmEngineErrorTable : public ::testing::TestWithParam<EngineErrorCase> {};

// Feeds an engine error into the downloader's own notify, as the engine would, then asks for the
// failure report. This covers the path from engine code to caller without any transfer, once with
// a recoverable error and once with a final one.
TEST_P(PdmEngineErrorTable, MapsAndReports) {
  const EngineErrorCase& c = GetParam();
  pdmtest::TempDir dir;
  PdmLogCapture log;
  // Declared outside the loop so that it outlives each Handle: the instance keeps a plain pointer
  // to it in its init data until it is destroyed.
  RecordingIntercept intercept;
  for (bool recoverable : {true, false}) {
    SCOPED_TRACE(recoverable);
    Handle i;
    pdm::PdmInitParams p = params(pdm::SingleFile, dir.path(), "http://127.0.0.1:9/a/f.bin");
    p.initData.intercept = &intercept;
    ASSERT_EQ(0, pdm::initPdmInstance(&i.h, p));
    ASSERT_TRUE(i.h->fileDownloader.setupDownload("http://127.0.0.1:9/a/f.bin", dir.path(), "f"));
    dle::DLEErrorInfo info;
    info.errorType = c.engineCode;
    info.extendedErrorCode = 5;
    info.isRecoverable = recoverable;
    ASSERT_EQ(0, i.h->fileDownloader.notify(dle::DLE_NOTIFY_ERROR, &info, sizeof info));
    i.h->mutex.Lock();
    pdm::reportDownloadFailure(i.h);
    i.h->mutex.Unlock();
    const pdm::PdmError e = pdmtest::errorOf(&i.h);
    EXPECT_EQ(c.pdmCode, e.code);
    EXPECT_EQ(recoverable, e.retryable != 0);
    // Pairs are put in front, so the text reads from the last one added to the first. For engine
    // code -70 it grows from "G:-70" to "PS:5,G:-70" and then "P:-190,PS:5,G:-70".
    EXPECT_EQ("P:" + std::to_string(c.pdmCode) + ",PS:5,G:" + std::to_string(c.engineCode),
              e.message);
    EXPECT_EQ("http://127.0.0.1:9/a/f.bin", e.sourceUrl);
    EXPECT_EQ(recoverable ? 2u : 4u, pdmtest::statusOf(&i.h).statusBits);
    // The intercept hears the instance's own record, with its real size.
    ASSERT_FALSE(intercept.errorList().empty());
    EXPECT_EQ(e.message, intercept.errorList().back().message);
    // The intercept is handed a pointer into the instance, not a copy. A listener that keeps it
    // sees later changes to the record, and must not use it after destroy.
    EXPECT_EQ(static_cast<const void*>(&i.h->context.error), intercept.lastErrorPointer);
    EXPECT_EQ(0, intercept.malformed);
    // Compared as a bool, so the line must appear for engine code -100 and must be absent for each
    // other code.
    EXPECT_EQ(c.engineCode == -100,
              log.has("INFO||File already exist. This should not happen because packages is "
                      "downloaded in new GUID folder and file is send by client so should not "
                      "be there already."));
    // Without this, the second pass of the -100 row would be satisfied by the line that the first
    // pass logged.
    log.clear();
  }
}

// Nine codes pass through unchanged, -70 to -100 in steps of ten share -190, and whatever the
// mapping does not know falls to -210, including 0.
INSTANTIATE_TEST_SUITE_P(Table, PdmEngineErrorTable,
                         ::testing::Values(EngineErrorCase{-4, -4}, EngineErrorCase{-8, -8},
                                           EngineErrorCase{-10, -10}, EngineErrorCase{-15, -15},
                                           EngineErrorCase{-20, -20}, EngineErrorCase{-30, -30},
                                           EngineErrorCase{-45, -45}, EngineErrorCase{-50, -50},
                                           EngineErrorCase{-60, -60}, EngineErrorCase{-70, -190},
                                           EngineErrorCase{-80, -190}, EngineErrorCase{-90, -190},
                                           EngineErrorCase{-100, -190}, EngineErrorCase{-7, -210},
                                           EngineErrorCase{-9, -210}, EngineErrorCase{-40, -210},
                                           EngineErrorCase{-55, -210}, EngineErrorCase{0, -210},
                                           EngineErrorCase{-999, -210}),
                         [](const auto& info) {
                           // The sign is dropped because a minus is not allowed in a test name:
                           // -70 becomes "engine70". Two rows must therefore not differ by sign
                           // alone.
                           return "engine" + std::to_string(-info.param.engineCode);
                         });

TEST(PdmErrors, NonDownloadErrorsCarryNoExtendedCode) {
  pdmtest::TempDir dir;
  Handle i;
  ASSERT_EQ(0, pdm::initPdmInstance(&i.h, params(pdm::SingleFile, dir.path())));
  i.h->mutex.Lock();
  // A leftover extended code is planted here to show that it is ignored: only the download failure
  // path adds the "PS" pair, so the text stays "P:-220".
  i.h->context.extendedErrorCode = 9;
  pdm::reportPdmError(i.h, pdm::PdmError(-220, false, ""), false);
  i.h->mutex.Unlock();
  EXPECT_EQ("P:-220", pdmtest::errorOf(&i.h).message);
  EXPECT_EQ(4u, pdmtest::statusOf(&i.h).statusBits);
}

TEST(PdmWorkflowTable, RowsPerOperationType) {
  struct Row {
    int32_t type;
    // The states in the order in which the run visits them. Each row that is not empty ends in
    // state 8.
    std::vector<int32_t> states;
  };
  for (const Row& r : {Row{0, {0, 1, 2, 3, 5, 7, 8}}, Row{1, {5, 6, 8}},
                       Row{2, {1, 2, 3, 4, 5, 7, 8}}, Row{3, {}}, Row{-1, {}}}) {
    // The generator needs only the operation type, so a bare instance will do, with neither create
    // nor init. Types without a row still return true with an empty workflow; only a null instance
    // makes generation fail.
    pdm::PdmInstance instance;
    instance.context.initData.operationType = r.type;
    ASSERT_TRUE(instance.generator.generateWorkflow(&instance));
    EXPECT_EQ(r.states, instance.generator.workflow) << r.type;
    // A missing row is added to the table as empty.
    EXPECT_EQ(1u, instance.generator.table.count(r.type));
  }
  pdm::PDMWorkflowGenerator generator;
  EXPECT_FALSE(generator.generateWorkflow(nullptr));
}

TEST(PdmWorkflowManager, UnknownStateIsLoggedAndChangesNothing) {
  PdmLogCapture log;
  pdm::PdmInstance instance;
  pdm::PDMWorkflowManager manager;
  EXPECT_EQ(-1, manager.currentState);
  instance.mutex.Lock();
  // The manager records the state and the instance even when it does not know the state. What it
  // leaves alone is the iterator: with the index still 0, a run would meet the same state again at
  // its next step instead of skipping it.
  manager.handleState(42, &instance);
  instance.mutex.Unlock();
  EXPECT_EQ(42, manager.currentState);
  EXPECT_EQ(&instance, manager.instance);
  EXPECT_EQ(0u, instance.iterator.index);
  EXPECT_TRUE(
      log.has("WARN|PackageDownloadManager|Unknown state 42 received by PDM workflow "
              "Manager"));
  // The end state only advances.
  manager.handleState(pdm::WORKFLOW_END, &instance);
  EXPECT_EQ(1u, instance.iterator.index);
}

// Catches: progress that goes down, is reported without growing, or adds the wrong weights.
TEST(PdmProgress, WeightsAddUpAndOnlyGrowthIsReported) {
  RecordingIntercept intercept;
  pdm::PdmInstance instance;
  instance.context.initData.operationType = pdm::ManifestPackage;
  instance.context.initData.intercept = &intercept;
  instance.mutex.Lock();
  // Each value is the summed weight of the states already done plus the current state's share, cut
  // to a whole number. State 5 weighs 70, so 99 percent adds 69 to the 10 already earned and gives
  // 79. At 20 percent the sum would be 24, below the 45 already shown, so nothing is sent.
  pdm::updatePdmProgress(&instance, 0, 100, true);   // manifest: 5
  pdm::updatePdmProgress(&instance, 1, 0, true);     // weighs nothing
  pdm::updatePdmProgress(&instance, 2, 180, false);  // beyond the state's weight: 10 at most
  pdm::updatePdmProgress(&instance, 2, 40, true);    // done counts as 100: 10, already reported
  pdm::updatePdmProgress(&instance, 5, 50, false);   // 10 + 35
  pdm::updatePdmProgress(&instance, 5, 20, false);   // lower: not reported
  pdm::updatePdmProgress(&instance, 5, 99, false);   // 10 + 69
  pdm::updatePdmProgress(&instance, 5, 100, true);   // 80
  pdm::updatePdmProgress(&instance, 7, 100, true);   // 100
  instance.mutex.Unlock();
  // Nine updates give six reports: the one without weight, the repeated 10 and the lower value are
  // left out. The polled status must end on the same figure as the last report.
  EXPECT_EQ((std::vector<int>{5, 10, 45, 79, 80, 100}), intercept.progressList());
  EXPECT_EQ(100, instance.statusCopy().progressPercent);

  struct Weight {
    int32_t type;
    int state;
    int weight;
  };
  // The weights of a known type add up to 100, for example 5 + 5 + 70 + 20 for type 0, so that a
  // full run ends at exactly 100. A changed weight must be balanced by another. An unknown type
  // weighs 0.
  for (const Weight& w : {Weight{0, 0, 5}, Weight{0, 2, 5}, Weight{0, 5, 70}, Weight{0, 7, 20},
                          Weight{0, 1, 0}, Weight{0, 8, 0}, Weight{1, 5, 100}, Weight{1, 6, 0},
                          Weight{2, 2, 5}, Weight{2, 5, 95}, Weight{2, 4, 0}, Weight{9, 5, 0}}) {
    EXPECT_EQ(w.weight, pdm::stateWeight(w.type, w.state)) << w.type << "/" << w.state;
  }
}

TEST(PdmRun, UnknownOperationTypeCompletesAtOnce) {
  pdmtest::TempDir dir;
  RecordingIntercept intercept;
  Handle i;
  pdm::PdmInitParams p = params(kEmptyWorkflowType, dir.path());
  p.initData.intercept = &intercept;
  ASSERT_EQ(0, pdm::initPdmInstance(&i.h, p));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(0, pdm::startPdm(&i.h));
  ASSERT_TRUE(pdmtest::waitStatus(&i.h, [](uint32_t s) { return s == 32; }));
  // Two steps when quick; the bound leaves room for a starved machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  // No state ran, so no progress was computed and the value stays at its initial -1, even though
  // the run is complete.
  EXPECT_EQ(-1, pdmtest::statusOf(&i.h).progressPercent);
  EXPECT_TRUE(intercept.progressList().empty());
  // The complete status can be seen before the manager thread has ended, so the test waits for the
  // thread itself before it starts the run again.
  EXPECT_TRUE(pdmtest::waitUntil([&] { return !i.h->managerThreadRunning(); }));
  // A completed run completes again at once.
  ASSERT_EQ(0, pdm::startPdm(&i.h));
  EXPECT_TRUE(pdmtest::waitStatus(&i.h, [](uint32_t s) { return s == 32; }));
}

TEST(PdmRun, SecondStartWhileRunningIsRefused) {
  pdmtest::TempDir dir;
  PdmLogCapture log;
  Handle i;
  ASSERT_EQ(0, pdm::initPdmInstance(&i.h, params(kEmptyWorkflowType, dir.path())));
  // A state the manager does not know keeps the run in place until it is cancelled: the second
  // start comes while it runs, however late a starved machine lets the test get there.
  i.h->mutex.Lock();
  // This replaces the row while no manager thread exists, and before start, so the run picks it
  // up. State 42 never advances the iterator, so the end state behind it is not reached and only
  // cancel finishes the run.
  i.h->generator.table[kEmptyWorkflowType] = {42, pdm::WORKFLOW_END};
  i.h->mutex.Unlock();
  ASSERT_EQ(0, pdm::startPdm(&i.h));
  EXPECT_EQ(16u, pdmtest::statusOf(&i.h).statusBits);
  EXPECT_EQ(30, pdm::startPdm(&i.h));
  EXPECT_TRUE(log.has("INFO||PDM is either running already or closed"));
  EXPECT_EQ(16u, pdmtest::statusOf(&i.h).statusBits) << "the refused start changed the run";
  ASSERT_EQ(0, pdm::cancelPdm(&i.h));
  EXPECT_TRUE(pdmtest::waitStatus(&i.h, [](uint32_t s) { return s == 8; }));
}

// Catches: a work folder in the real /tmp, readable by others, or left behind after destroy.
TEST(PdmFolders, ManifestPackageGetsAPrivateWorkFolderThatDestroyRemoves) {
  PdmLogCapture log;
  pdmtest::TempDir location;
  const std::string temp = platform::underRoot("/tmp");
  // A plain handle rather than a Handle, because the checks at the end have to run after destroy,
  // inside the test.
  pdm::PdmInstance* h = nullptr;
  pdm::createPdmInstance(&h);
  ASSERT_EQ(0, pdm::initPdmInstance(&h, params(pdm::ManifestPackage, location.path(),
                                               "http://127.0.0.1:9/pkg/manifest.xml")));
  ASSERT_TRUE(pdm::prepareOperationFolders(h));
  // Copied by value: the instance that holds this string is gone when the folder's removal is
  // checked.
  const std::string folder = h->context.downloadFolder;
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(temp + "/", folder.substr(0, temp.size() + 1));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory would fail the directory check
  // below.
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0700,
  // with no access for group or others.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ("http://127.0.0.1:9/pkg/manifest.xml", h->context.manifestUrl);
  EXPECT_EQ("http://127.0.0.1:9/pkg", h->context.baseUrl);
  EXPECT_NE(std::string::npos, log.all().find("TRACE||GUID String generated for download "
                                              "operations is "));
  // Prepared again (a restart), the run keeps the folder that holds what it fetched.
  ASSERT_TRUE(pdm::prepareOperationFolders(h));
  EXPECT_EQ(folder, h->context.downloadFolder);
  pdmtest::TempDir other;
  pdm::PdmInstance* second = nullptr;
  pdm::createPdmInstance(&second);
  ASSERT_EQ(0, pdm::initPdmInstance(&second, params(pdm::ManifestPackage, location.path())));
  ASSERT_TRUE(pdm::prepareOperationFolders(second));
  // Both runs have the same operation location, so the work folder's name cannot be derived from
  // it; two runs sharing one would delete each other's files.
  EXPECT_NE(folder, second->context.downloadFolder);
  const std::string secondFolder = second->context.downloadFolder;
  { std::ofstream(folder + "/manifest.xml") << "<manifest/>"; }
  // The folder now holds a file, so destroy has to remove its contents too: removing just an empty
  // directory would fail here.
  pdm::destroyPdmInstance(&h);
  pdm::destroyPdmInstance(&second);
  EXPECT_FALSE(pdmtest::exists(folder));
  EXPECT_FALSE(pdmtest::exists(secondFolder));
  EXPECT_TRUE(pdmtest::exists(location.path()));
}

// Catches: a work folder that another run's start-up sweep takes for a killed run's (it is
// unlocked) and removes while this run downloads into it.
TEST(PdmFolders, ManifestPackageWorkFolderIsLockedForItsLife) {
  PdmLogCapture log;
  pdmtest::TempDir location;
  pdm::PdmInstance* h = nullptr;
  pdm::createPdmInstance(&h);
  ASSERT_EQ(0, pdm::initPdmInstance(&h, params(pdm::ManifestPackage, location.path())));
  ASSERT_TRUE(pdm::prepareOperationFolders(h));
  const std::string folder = h->context.downloadFolder;
  // Named as the sweep knows a run's work folder: "<GUID>-xxxxxx".
  const std::string name = folder.substr(folder.rfind('/') + 1);
  // A GUID of 36 characters, the dash at index 36 and six more characters make 36 + 1 + 6 = 43.
  EXPECT_EQ(43u, name.size()) << name;
  EXPECT_EQ('-', name[36]) << name;
  // An flock belongs to the open file description, not to the process. This separate open
  // therefore competes with the instance's lock even though both are in one process. LOCK_NB makes
  // the attempt fail at once instead of waiting.
  const int probe = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(0, flock(probe, LOCK_EX | LOCK_NB)) << "an unlocked folder is a killed run's";
  // The programs the run starts must not keep it locked.
  EXPECT_NE(0, fcntl(h->context.workFolderLock, F_GETFD) & FD_CLOEXEC);
  pdm::destroyPdmInstance(&h);
  EXPECT_FALSE(pdmtest::exists(folder));
  // The probe still refers to the removed directory, so its lock can be tried after the name is
  // gone. Success shows that destroy also released the instance's own descriptor.
  EXPECT_EQ(0, flock(probe, LOCK_EX | LOCK_NB));
  ::close(probe);
}

// Catches: destroy deleting a folder that the caller named.
TEST(PdmFolders, SingleFileAndProvidedManifestUseTheCallersFolder) {
  PdmLogCapture log;
  pdmtest::TempDir dir;
  // Neither "made" nor "here" exists yet, so the folder has to be created together with its
  // parent.
  const std::string location = dir.path() + "/made/here";
  {
    pdm::PdmInstance* h = nullptr;
    pdm::createPdmInstance(&h);
    pdm::PdmInitParams p = params(pdm::SingleFile, location, "http://127.0.0.1:9/a/b/apps.xml");
    ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
    ASSERT_TRUE(pdm::prepareOperationFolders(h));
    EXPECT_TRUE(log.has("TRACE||operation location does not exist so making one."));
    EXPECT_TRUE(pdmtest::exists(location));
    EXPECT_EQ(location, h->context.downloadFolder);
    // With no file name given, the last part of the URL is used. The second init below sets one,
    // and it takes precedence.
    EXPECT_EQ("apps.xml", h->context.assetFileName);
    EXPECT_EQ(location + "/apps.xml", h->context.assetPath);
    EXPECT_EQ("http://127.0.0.1:9/a/b/apps.xml", h->context.assetUrl);
    p.initData.assetFileName = "renamed.xml";
    // The trailing slash must not show up twice: the expected path is still the location, one
    // slash and "renamed.xml". Init is repeated on the same handle, so the new values have to
    // replace those of the first round.
    p.initData.operationLocation = location + "/";
    ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
    ASSERT_TRUE(pdm::prepareOperationFolders(h));
    EXPECT_EQ(location + "/renamed.xml", h->context.assetPath);
    pdm::destroyPdmInstance(&h);
    EXPECT_TRUE(pdmtest::exists(location));
  }
  {
    pdm::PdmInstance* h = nullptr;
    pdm::createPdmInstance(&h);
    // Unlike the single file case, a missing folder is an error for this type and is not created.
    // The download folder stays empty, so no later step can take the absent path for a usable one.
    pdm::PdmInitParams p = params(pdm::ProvidedManifest, dir.path() + "/absent", "");
    p.initData.initiatorData = "<manifest/>";
    ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
    EXPECT_FALSE(pdm::prepareOperationFolders(h));
    EXPECT_TRUE(log.has("TRACE||operation location does not exist."));
    EXPECT_EQ("", h->context.downloadFolder);
    // A failed preparation does not spoil the instance: after a new init with an existing folder
    // the same handle prepares well, and the manifest text comes straight from the init data.
    p.initData.operationLocation = dir.path();
    ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
    ASSERT_TRUE(pdm::prepareOperationFolders(h));
    EXPECT_EQ(dir.path(), h->context.downloadFolder);
    EXPECT_EQ("<manifest/>", h->context.manifestXml);
    pdm::destroyPdmInstance(&h);
    EXPECT_TRUE(pdmtest::exists(dir.path()));
  }
}

TEST(PdmLogTarget, SilentWithoutLoggerAndNamedWhenSet) {
  pdm::PdmLogTarget* target = pdm::getPdmLogTarget();
  // There is one shared target, and the captures in the other tests rely on this: they set and
  // clear the logger through the pointer returned by separate calls.
  EXPECT_EQ(target, pdm::getPdmLogTarget());
  {
    PdmLogCapture log;
    EXPECT_EQ(&log.logger, target->logger.load());
    EXPECT_EQ("PDMTEST", target->name);
  }
  // The target only borrows the logger, which lives inside the capture. The capture's destructor
  // must clear the pointer, or the next message would go to a destroyed logger.
  EXPECT_EQ(nullptr, target->logger.load());
  // Nothing to log into: refusals still work.
  pdm::PdmInstance* h = nullptr;
  pdm::createPdmInstance(&h);
  // The location is empty, so init takes a path that logs an error. With no logger set it must
  // still return its code.
  EXPECT_EQ(-10, pdm::initPdmInstance(&h, params(1, "")));
  pdm::destroyPdmInstance(&h);
}

}  // namespace
