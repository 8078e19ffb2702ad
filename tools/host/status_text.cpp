/*
 * Turns a status code from one of the library's control functions into a line for the user. The
 * operation has to be known as well, because the same code means different things for different
 * calls. Sentence picks the explanation, Name gives the function's name, and StatusSentence joins
 * them with the number.
 */
#include "status_text.h"

#include "BrevanixDLL.h"

namespace brx::host {

namespace {
// Returns null for a code that the given operation does not list; the caller supplies the wording
// then. BRX_STATUS_FAILED shows why the switches are nested: for Init no amplifier was found or
// opened, for Stop there is none to stop.
const char* Sentence(Operation op, int32_t status) {
  switch (op) {
    case Operation::Init:
      switch (status) {
        case BRX_STATUS_OK: return "The amplifier is open.";
        case BRX_STATUS_FAILED:
          return "No amplifier was found (none matched the search mode and serial number), or the one found "
                 "could not be initialised or opened.";
        case BRX_STATUS_DEVICE_INFO:
          return "The amplifier was opened but did not report its front-end information or refused the "
                 "reference calculation.";
        case BRX_STATUS_SDK_NOT_LOADED:
          return "The device SDK Corvanta_SDK.dll is not loaded (place it beside BrevanixDLL.dll), or it "
                 "could not be initialised for the searched connection type.";
      }
      break;
    case Operation::Start:
      switch (status) {
        case BRX_STATUS_OK: return "Acquisition runs.";
        case BRX_STATUS_FAILED: return "The amplifier refused to start.";
        case BRX_STATUS_NO_MEMORY: return "The library could not allocate its sample buffer.";
        case BRX_STATUS_SIGNAL_BUFFER: return "The amplifier refused the sample rate and buffer size.";
        case BRX_STATUS_THREAD: return "The library could not create its acquisition thread.";
        case BRX_STATUS_SDK_NOT_LOADED:
          return "The device SDK Corvanta_SDK.dll is not loaded (place it beside BrevanixDLL.dll).";
      }
      break;
    case Operation::Stop:
      switch (status) {
        case BRX_STATUS_OK: return "Acquisition stopped.";
        case BRX_STATUS_FAILED: return "There is no initialised amplifier to stop.";
        case BRX_STATUS_SDK_NOT_LOADED:
          return "The device SDK Corvanta_SDK.dll is not loaded (place it beside BrevanixDLL.dll).";
      }
      break;
  }
  return nullptr;
}

const char* Name(Operation op) {
  switch (op) {
    case Operation::Init: return "InitGenericDevice";
    case Operation::Start: return "StartGenericDevice";
    case Operation::Stop: return "StopGenericDevice";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}
}  // namespace

std::string StatusSentence(Operation op, int32_t status) {
  const char* s = Sentence(op, status);
  std::string text = std::string(Name(op)) + " returned " + std::to_string(status) + ": ";
  // The null check must stay, since appending a null pointer to a std::string is undefined. An
  // unlisted code still shows its number, as in "StopGenericDevice returned 99: an unexpected
  // status code."
  text += s ? s : "an unexpected status code.";
  return text;
}

}  // namespace brx::host
