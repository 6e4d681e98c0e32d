// The whole-file upload for real against qb-test-service: the unknown device identified and
// the upload made once more, and the upload thread's answer to the worker.
#include "dictation/full_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "tests/dictation/service_calls.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::ServiceCalls;

// Both parts must match exactly: a header that is missing and one sent with a different value both
// give false.
bool has_header(const Json& request, const std::string& name, const std::string& value) {
  auto headers = testing::logged_headers(request);
  return std::find(headers.begin(), headers.end(), std::pair(name, value)) != headers.end();
}

// The identify path hangs on the code in this body. The 403 test below sends another code and
// expects no identify request.
const Json kUnknownDevice = {{"path", "/v1/transcribe"},
                             {"status", 401},
                             {"body", R"({"error":"unknown device","code":"unknown_device"})"}};

TEST_F(ServiceCalls, UnknownDeviceIsIdentifiedAndUploadedExactlyOnceMore) {
  // One 401 is scripted, so the second upload gets the service's ordinary answer, "test
  // transcript".
  service.script(kUnknownDevice);
  TranscriptionResult result = upload_recording(webm, std::string("fr"), "idem-7", std::string("slow"));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->transcript.text, "test transcript");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/transcribe", "/v1/identify", "/v1/transcribe"}));
  Json requests = service.log()["requests"];
  // Requests 0 and 2 are the two uploads and 1 is the identify call. The repeat must carry the
  // same key, reason and language as the first try.
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(has_header(requests[i], "X-Quorbell-Idempotency-Key", "idem-7"));
    EXPECT_TRUE(has_header(requests[i], "X-Quorbell-Stream-Fallback", "slow"));
    // In a multipart form a blank line separates the field's header from its value, so this
    // matches the whole value "fr" and not a longer one.
    EXPECT_NE(testing::logged_body(requests[i]).find("name=\"style_lang\"\r\n\r\nfr\r\n"), std::string::npos);
  }
}

TEST_F(ServiceCalls, AFailedIdentifyLeavesTheDecisionToTheSecondUpload) {
  // The identify call fails with 500 and the second upload gets 401 again. The caller must see the
  // upload's unknown_device, not the 500.
  service.script(Json::array({kUnknownDevice, {{"path", "/v1/identify"}, {"status", 500}}, kUnknownDevice}));
  TranscriptionResult result = upload_recording(webm, std::nullopt, "idem-8", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().server()->code, "unknown_device");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/transcribe", "/v1/identify", "/v1/transcribe"}));
}

TEST_F(ServiceCalls, OtherErrorsAreReturnedWithoutIdentifying) {
  service.script(Json{
      {"path", "/v1/transcribe"}, {"status", 403}, {"body", R"({"error":"no","code":"device_blocked"})"}});
  TranscriptionResult result = upload_recording(webm, std::nullopt, "idem-9", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().server()->code, "device_blocked");
  EXPECT_EQ(targets(), std::vector<std::string>{"/v1/transcribe"});
}

TEST_F(ServiceCalls, SpawnedUploadAnswersTheWorker) {
  auto [answers, inbox] = make_channel<WorkerAnswer>();
  spawn_full_upload(answers, webm, std::string("de"), "idem-10", "connect");
  // Drops the test's own sender. Otherwise it would hold the channel open while the last receive
  // below waits for the close.
  answers.reset();
  std::optional<WorkerAnswer> answer = inbox.recv_for(20s).value;
  ASSERT_TRUE(answer);
  auto* upload = std::get_if<WorkerAnswer::Upload>(&answer->value);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->result.ok()) << upload->result.error().display();
  EXPECT_EQ(upload->result->transcript.text, "test transcript");
  EXPECT_TRUE(has_header(service.log()["requests"][0], "X-Quorbell-Stream-Fallback", "connect"));
  EXPECT_FALSE(inbox.recv_for(5s).value);  // one answer, then the thread's sender is gone
}

TEST_F(ServiceCalls, AnAnswerForAWorkerNoLongerListeningIsDropped) {
  auto [answers, inbox] = make_channel<WorkerAnswer>();
  { auto gone = std::move(inbox); }
  // The receiver died with the block above, so the answer has nowhere to go. The call runs on this
  // thread, so its request is already logged when targets() is read.
  run_full_upload(answers, webm, std::nullopt, "idem-11", "slow");
  EXPECT_EQ(targets(), std::vector<std::string>{"/v1/transcribe"});
}

}  // namespace
}  // namespace qb
