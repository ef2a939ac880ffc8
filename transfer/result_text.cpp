// CarrowResultText: the words for libcarrow's result codes.
#include <carrow.h>

#include <array>
#include <utility>

namespace {

// One line per code of carrow.h; the unit test checks that every one of
// them has its own text.
constexpr std::array<std::pair<int, const char*>, 17> kResultTexts{{
    {CARROW_RESULT_SUCCESS, "success"},
    {CARROW_RESULT_CHECKSUM_ERROR, "checksum error"},
    {CARROW_RESULT_CANCELLED_BY_SENDER, "cancelled by the sending side"},
    {CARROW_RESULT_CANCELLED_BY_RECEIVER, "cancelled by the receiving side"},
    {CARROW_RESULT_TIMEOUT, "timeout: no answer from the instrument for 36 seconds"},
    {CARROW_RESULT_EMPTY_PATH, "the directory path (or project UUID) is empty"},
    {CARROW_RESULT_NOT_SENT, "a message was not accepted: no MIDI connection, or the link refused it"},
    {CARROW_RESULT_ALREADY_RUNNING, "a transfer is already running"},
    {CARROW_RESULT_DIRECTORY_MISSING, "the directory to send from does not exist"},
    {CARROW_RESULT_INVALID_CONTENT,
     "the content cannot be sent: a description is missing or not well-formed, or a data file is too short"},
    {CARROW_RESULT_OUT_OF_RANGE, "a value does not fit the protocol (number, category, size or count)"},
    {CARROW_RESULT_INVALID_PROJECT_UUID, "the project UUID is not a plain file name"},
    {CARROW_RESULT_SAMPLE_SEQUENCE_ERROR, "sample or project packets did not follow on"},
    {CARROW_RESULT_PROTOCOL_ERROR, "the instrument sent a malformed message or a piece out of order"},
    {CARROW_RESULT_WRITE_FAILED, "a received piece could not be written"},
    {CARROW_RESULT_MOVE_FAILED, "the received content could not be moved to its final directory"},
    {CARROW_RESULT_NOTHING_TO_SEND, "the instrument has nothing to send"},
}};

}  // namespace

// Searches the table from the start, so its order does not matter as long as each code appears
// once; with a duplicate, the first entry would win. The result is never null and points to a
// string literal, which stays valid for the life of the process and must not be freed by the
// caller.
extern "C" CARROW_API const char* CarrowResultText(int result) {
  for (const auto& [code, text] : kResultTexts)
    if (code == result) return text;
  // Reached for any number that the table does not hold, on the assumption that the instrument
  // sent it. A new library code therefore needs its own table entry, or it would be described as
  // an instrument error.
  return "an error code of the instrument";
}
