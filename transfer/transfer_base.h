// Common base of the four transfer classes: the file type, content number
// and directory of the running transfer, the content file naming inside
// that directory, and the message checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace carrow {

class FileTransferBase {
 public:
  FileTransferBase() = default;
  virtual ~FileTransferBase() = default;
  FileTransferBase(const FileTransferBase&) = delete;
  FileTransferBase& operator=(const FileTransferBase&) = delete;

  uint8_t fileType() const { return fileType_; }
  void setFileType(uint8_t fileType) { fileType_ = fileType; }

  uint16_t contentNumber() const { return contentNumber_; }
  void setContentNumber(uint16_t contentNumber) { contentNumber_ = contentNumber; }

  const std::string& directoryPath() const { return directoryPath_; }
  void setDirectoryPath(std::string directoryPath) { directoryPath_ = std::move(directoryPath); }

  // Full path inside directoryPath of the piece of the given type (0-3)
  // and index, e.g. "sound.xml" for the sound of a sound transfer and
  // "sound4.xml" otherwise. Nothing for a type above 3.
  std::optional<std::string> filePathWithType(uint8_t type, int index, std::string_view extension) const;

  // Full path inside directoryPath of "sample<index>.<extension>".
  std::string samplePathWithIndex(int index, std::string_view extension) const;

  // Checksum byte for a complete bulk message of size bytes; nothing for a
  // message shorter than 10 bytes.
  static std::optional<uint8_t> checkSumValueFromMessage(const uint8_t* message, uint16_t size);

 private:
  uint8_t fileType_ = 0;
  uint16_t contentNumber_ = 0;
  std::string directoryPath_;
};

}  // namespace carrow
