/*
 * Builds the paths of content pieces by asking the framing helpers for a file name and joining it
 * to the directory stored in the object, so a path follows the last setDirectoryPath. The checksum
 * is static and uses none of that state.
 */
#include "transfer/transfer_base.h"

#include "transfer/framing/checksum.h"
#include "transfer/framing/file_names.h"

namespace carrow {

std::optional<std::string> FileTransferBase::filePathWithType(uint8_t type, int index,
                                                              std::string_view extension) const {
  const std::optional<std::string> name = contentFileName(fileType_, type, index, extension);
  if (!name) return std::nullopt;
  return joinPath(directoryPath_, *name);
}

std::string FileTransferBase::samplePathWithIndex(int index, std::string_view extension) const {
  return joinPath(directoryPath_, sampleFileName(index, extension));
}

// Null is turned away before a span is formed over it; the minimum length is left to bulkChecksum.
std::optional<uint8_t> FileTransferBase::checkSumValueFromMessage(const uint8_t* message, uint16_t size) {
  if (message == nullptr) return std::nullopt;
  return bulkChecksum(std::span(message, size));
}

}  // namespace carrow
