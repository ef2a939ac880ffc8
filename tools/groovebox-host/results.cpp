/*
 * Translates a transfer's result code into a phrase for the user, with one case for each libcarrow
 * constant it knows and a numbered phrase for the rest.
 */
#include "tools/groovebox-host/results.h"

#include <carrow.h>

namespace host {

// The switch is over a plain int, so the compiler does not point out a constant of carrow.h that
// has no case here; such a code would be worded as one from the instrument.
std::string resultInWords(int result) {
  switch (result) {
    case CARROW_RESULT_SUCCESS: return "success";
    case CARROW_RESULT_CHECKSUM_ERROR: return "checksum error";
    case CARROW_RESULT_CANCELLED_BY_SENDER: return "cancelled by the sending side";
    case CARROW_RESULT_CANCELLED_BY_RECEIVER: return "cancelled by the receiving side";
    // The 36 seconds are written out as text and have to follow the library's timeout by hand.
    case CARROW_RESULT_TIMEOUT: return "timeout: no answer from the instrument for 36 seconds";
    case CARROW_RESULT_EMPTY_PATH: return "the directory path (or project UUID) is empty";
    case CARROW_RESULT_NOT_SENT: return "a message was not accepted: no MIDI connection, or the link refused it";
    case CARROW_RESULT_ALREADY_RUNNING: return "a transfer is already running";
    case CARROW_RESULT_DIRECTORY_MISSING: return "the directory to send from does not exist";
    case CARROW_RESULT_INVALID_CONTENT:
      return "the content cannot be sent: a description is missing or not well-formed, or a data file is too short";
    case CARROW_RESULT_OUT_OF_RANGE: return "a value does not fit the protocol (number, category, size or count)";
    case CARROW_RESULT_INVALID_PROJECT_UUID: return "the project UUID is not a plain file name";
    case CARROW_RESULT_SAMPLE_SEQUENCE_ERROR: return "sample or project packets did not follow on";
    case CARROW_RESULT_PROTOCOL_ERROR: return "the instrument sent a malformed message or a piece out of order";
    case CARROW_RESULT_WRITE_FAILED: return "a received piece could not be written";
    case CARROW_RESULT_MOVE_FAILED: return "the received content could not be moved to its final directory";
    case CARROW_RESULT_NOTHING_TO_SEND: return "the instrument has nothing to send";
    // Keeps the number in the text, so a code of 1234 reads "error 1234 from the instrument".
    default: return "error " + std::to_string(result) + " from the instrument";
  }
}

}  // namespace host
