/*
 * Turns the numeric states and results of an update into fixed English texts, and sorts states
 * into block and other states for the response timer. All three functions are pure lookups that
 * accept any int.
 */
#include "firmware/engine/update_results.h"

namespace praxen {
namespace {

// The index is the state number, so the order is fixed and the null entries hold the places of
// states without a text. A new state needs its entry at its own index and a larger kStateCount; a
// missing entry at the end would compile and read as null.
constexpr const char* kTexts[kStateCount] = {
    nullptr,
    "Checking Identity...",
    "Rebooting as Loader...",
    "Waiting for connection...",
    "Waiting for stabilization...",
    "Checking Identity...",
    "Changing Mode...",
    "Sending Start...",
    "Sending Installer Header...",
    "Sending Installer Data...",
    "Waiting for Create Confirm...",
    "Rebooting as Updater...",
    "Waiting for connection...",
    "Checking Identity...",
    "Changing Mode...",
    "Sending Start...",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Sending Program Header...",
    "Sending Program Data...",
    "Waiting for Packet Request...",
    "Waiting for Create Confirm...",
    "Sending Start...",
    "Sending Wave Header...",
    "Sending Wave Data...",
    "Waiting for Packet Request...",
    "Waiting for Create Confirm...",
    "Rebooting as Normal...",
    "Waiting for connection...",
};

}  // namespace

// The range check comes before the lookup, so -1 or 31 gives null instead of reading outside the
// table. Callers must expect null.
const char* stateText(int state) { return state >= 0 && state < kStateCount ? kTexts[state] : nullptr; }

// Covers sending a block's header and data and waiting for its create confirm, for example 8, 9
// and 10 for the installer. Waiting for a packet request (22, 27) and sending a start (7, 15, 24)
// count as other states.
bool isBlockState(int state) {
  switch (state) {
    case 8: case 9: case 10: case 16: case 17: case 18: case 20: case 21: case 23: case 25: case 26: case 28:
      return true;
    default:
      return false;
  }
}

}  // namespace praxen

// Returns string literals, which stay valid for the life of the library and must not be freed.
// Unlike stateText it never answers null: a number outside the list gets the default text.
extern "C" PRAXEN_API const char* PraxenResultText(int result) {
  switch (result) {
    case PRAXEN_RESULT_COMPLETED: return "the update completed";
    case PRAXEN_RESULT_LINK_SETUP_FAILED: return "setting up the WiFi link failed";
    case PRAXEN_RESULT_RECEIVE_ERROR: return "receiving over the WiFi link failed";
    case PRAXEN_RESULT_SEND_ERROR: return "sending over the WiFi link failed";
    case PRAXEN_RESULT_NO_ANSWER: return "the instrument did not answer in time";
    case PRAXEN_RESULT_IDENTITY_OR_REBOOT_TIMEOUT:
      return "the instrument's identity was not confirmed in time, or a reboot did not complete in time";
    case PRAXEN_RESULT_CANCELLED: return "cancelled";
    case PRAXEN_RESULT_ERROR_NOTICE: return "the instrument reported an error";
    case PRAXEN_RESULT_REBOOT_REFUSED: return "the instrument refused to reboot";
    case PRAXEN_RESULT_NOT_HANDED_OVER: return "a message could not be handed to the instrument";
    case PRAXEN_RESULT_FILE_UNREADABLE: return "the firmware file cannot be read or is empty";
    case PRAXEN_RESULT_FILE_MALFORMED: return "the firmware file holds a block that cannot be sent";
    case PRAXEN_RESULT_UNEXPECTED_IDENTITY: return "the instrument's identity does not fit the update";
    case PRAXEN_RESULT_MODE_CHANGE_REFUSED: return "the instrument refused the mode change";
    case PRAXEN_RESULT_UNEXPECTED_MESSAGE: return "the instrument sent a message the update does not expect";
    default: return "unknown result";
  }
}
