/*
 * Saves a text so that the target's name leads to either the old content or the new, not a
 * half-written mix. The text goes into a temporary file in the same folder, and rename() swaps it
 * in only after the write, flush, close and read-back have succeeded. Once the temporary file
 * exists, a failure up to and including the rename removes it and puts the reason in strWhy. The
 * helpers report through errno, which is therefore saved before calls that could change it.
 */
#include "filereplace.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvion {

namespace {

// write() may take fewer bytes than asked, so the loop goes on from nDone: if 4096 of 10000 bytes
// were taken, the next call offers 5904. A zero return sets no errno, hence ENOSPC is supplied for
// the caller's message.
bool writeAll(int fd, const std::string& strText)
{
    size_t nDone = 0;
    while (nDone < strText.size()) {
        const ssize_t n = ::write(fd, strText.data() + nDone, strText.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string folderOf(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// Appends to strText rather than replacing it, so pass an empty string; after a read error it may
// hold part of the file.
bool readWholeFile(const std::string& strPath, std::string& strText)
{
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int nErrno = errno;
            ::close(fd);
            errno = nErrno;
            return false;
        }
        if (n == 0)
            break;
        strText.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool replaceFileWhole(const std::string& strFile, const std::string& strText, std::string& strWhy)
{
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    const bool bExists = stat(strFile.c_str(), &st) == 0;
    const std::string strKept = bExists ? "; the old file is kept as it was" : "; nothing was written";
    // Two stores of one program may save at once (one file each, or the same).
    static std::atomic<unsigned> nSerial(0);
    std::string strNew;
    int fd = -1;
    // O_EXCL makes open() fail on a name already present, such as a leftover of a killed process
    // with the same id; only that case moves on to the next serial.
    for (int nTry = 0; fd < 0 && nTry < 100; nTry++) {
        strNew = strFile + ".new-" + std::to_string(getpid()) + "-" + std::to_string(nSerial++);
        fd = ::open(strNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        strWhy = std::string(std::strerror(errno)) + " (making " + strNew + ")" + strKept;
        return false;
    }
    // nErrno is a parameter so that errno is copied before building the string or unlink() can
    // overwrite it.
    const auto failed = [&](const char* pszDoing, int nErrno) {
        strWhy = std::string(std::strerror(nErrno)) + " (" + pszDoing + " " + strNew + ")" + strKept;
        ::unlink(strNew.c_str());
        return false;
    };
    // The new file keeps the old one's permissions (a private 0600 stays private).
    if (bExists && fchmod(fd, st.st_mode & 07777) != 0) {
        const int nErrno = errno;
        ::close(fd);
        return failed("setting the mode of", nErrno);
    }
    if (!writeAll(fd, strText)) {
        const int nErrno = errno;
        ::close(fd);
        return failed("writing", nErrno);
    }
    if (fsync(fd) != 0) {
        const int nErrno = errno;
        ::close(fd);
        return failed("flushing to disk", nErrno);
    }
    if (::close(fd) != 0)
        return failed("closing", errno);
    std::string strBack;
    if (!readWholeFile(strNew, strBack))
        return failed("reading back", errno);
    if (strBack != strText) {
        strWhy = "what was read back from " + strNew + " is not what was written" + strKept;
        ::unlink(strNew.c_str());
        return false;
    }
    if (::rename(strNew.c_str(), strFile.c_str()) != 0)
        return failed("renaming", errno);
    // The rename itself reaches the disk with the folder.
    const std::string strFolder = folderOf(strFile);
    const int nFolder = ::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFolder >= 0) {
        // The rename has already happened, so false from here on does not mean the old file is
        // still there. EINVAL is accepted because some file systems cannot sync a folder.
        const bool bFlushed = fsync(nFolder) == 0 || errno == EINVAL;
        const int nErrno = errno;
        ::close(nFolder);
        if (!bFlushed) {
            strWhy = std::string("the new file is in place, but the folder ") + strFolder +
                     " could not be flushed to disk (" + std::strerror(nErrno) + "): a power cut may undo them";
            return false;
        }
    }
    return true;
}

} // namespace tarvion
