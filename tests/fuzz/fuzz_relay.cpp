// libFuzzer target for what the program reads from a relay's answers: the
// JSON answer of an action with its HTTP status, the answer of "upload", and
// the walk over a poll answer's "msgs".
//
// Input: two bytes of HTTP status (big-endian, taken modulo 600), then the
// answer body. No request is made: nothing leaves the process.

#include "relay/relaylink.h"
#include "relay/vlwan.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void readAnswer(int32_t status, const std::string& body) {
  TJson answer;
  try {
    answer = ReadRelayAnswer(status, body);
  } catch (const EWanError& e) {
    // A failure always says so in words and keeps the status it came with.
    check(e.HttpStatus == status);
    const std::string text = e.what();
    check(text.rfind("Relay answered HTTP ", 0) == 0 || text.rfind("Relay: ", 0) == 0);
    return;
  }
  check(status == 200 && answer.is_object());

  // Messages come out in order of a rising "seq", each an object, and the
  // answer that goes on to the engine has no "msgs" left.
  for (const int64_t start : {int64_t(0), int64_t(5), INT64_MAX}) {
    TJson copy = answer;
    int64_t lastSeq = start;
    const std::vector<TJson> msgs = TakeRelayMessages(copy, lastSeq);
    check(lastSeq >= start);
    check(!copy.contains("msgs"));
    for (const TJson& m : msgs)
      check(m.is_object());
    if (start == INT64_MAX) check(msgs.empty());
  }
}

void readUpload(int32_t status, const std::string& body) {
  try {
    (void)ReadUploadAnswer(status, body);
    check(status == 200 || status == 409);
  } catch (const EWanError& e) {
    check(e.HttpStatus == status);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t status = int32_t((unsigned(data[0]) << 8 | data[1]) % 600);
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  readAnswer(status, body);
  readUpload(status, body);
  return 0;
}
