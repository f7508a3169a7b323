#pragma once

#include <string>

namespace tarvion {

// Replaces the file whole or not at all: a new file beside it (a name no
// other writer uses, the old file's permissions), written, flushed to the
// disk and read back, then renamed over the old one and the folder flushed.
// A full disk or a killed program leaves the old file whole. False with the
// reason and what became of the old file.
bool replaceFileWhole(const std::string& strFile, const std::string& strText, std::string& strWhy);

// The whole file; false with errno set when it cannot be read.
bool readWholeFile(const std::string& strPath, std::string& strText);

// The folder a path is in: "." for a bare name.
std::string folderOf(const std::string& strPath);

} // namespace tarvion
