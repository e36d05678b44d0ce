// A minimal reader for the headers of Windows PE files, made for carving
// executables out of raw memory or disk images.
//
// `ParsePE` reads the DOS header, the "PE\0\0" signature, the COFF file
// header, the optional header (PE32 or PE32+) and the section table from a
// byte range that usually starts at an "MZ" found somewhere in a hostile
// image. Every offset and size is checked against that range before it is
// read; a header that does not fit, a wrong magic or an absurd count is an
// error, never an out-of-bounds read. Section contents are not read, so a
// section whose raw data lies beyond the range is still listed.
//
// The result is a plain value that owns its data; the parser keeps no
// reference to the input. Thread safety: none needed (pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"

namespace zorva::pe {

inline constexpr uint16_t kCharExecutableImage = 0x0002;
inline constexpr uint16_t kCharDLL = 0x2000;
inline constexpr uint16_t kMagicPE32 = 0x10b;
inline constexpr uint16_t kMagicPE32Plus = 0x20b;
inline constexpr uint16_t kSubsystemNative = 1;
inline constexpr uint16_t kSubsystemNativeWindows = 8;

struct FileHeader {
  uint16_t machine = 0;
  uint16_t numberOfSections = 0;
  uint32_t timeDateStamp = 0;
  uint32_t pointerToSymbolTable = 0;
  uint32_t numberOfSymbols = 0;
  uint16_t sizeOfOptionalHeader = 0;
  uint16_t characteristics = 0;
};

struct DataDirectory {
  uint32_t virtualAddress = 0;
  uint32_t size = 0;
};

// The fields both optional header forms share, widened to 64 bits where the
// PE32+ form is wider.
struct OptionalHeader {
  uint16_t magic = 0;  // kMagicPE32 or kMagicPE32Plus
  uint32_t addressOfEntryPoint = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t checkSum = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  std::vector<DataDirectory> dataDirectories;
};

struct Section {
  std::string name;  // the 8-byte name field up to its first NUL
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;
};

struct File {
  uint32_t peHeaderOffset = 0;  // e_lfanew
  FileHeader fileHeader;
  std::optional<OptionalHeader> optionalHeader;  // absent when sizeOfOptionalHeader is 0
  std::vector<Section> sections;

  // Sum of the sections' raw sizes, in 64 bits so that hostile sizes cannot
  // wrap around to a small number.
  uint64_t RawSizeSum() const;
};

// Parses the headers of the PE file starting at data[0] ("MZ").
Result<File> ParsePE(std::span<const uint8_t> data);

// Kinds of a carved executable.
bool isDLL(const File& f);
// A native (1) or native-Windows (8) subsystem image with a section named
// exactly "page" or "paged"; never true without an optional header.
bool isDRIVER(const File& f);
// Executable-image flag set and not a driver.
bool isEXE(const File& f);
// "dll", "exe", "sys" or "bin", tested in this order: dll, exe, sys.
std::string getExt(const File& f);

}  // namespace zorva::pe
