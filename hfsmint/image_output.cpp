#include "image_output.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace hfsmint {

namespace {

// Every zero sector of every image is written from this one buffer.
const Sector zero_sector{};

// Sectors per writev call when zeros must really be written: 512 KiB a call,
// far fewer calls than sectors, and a fixed-size iovec table whatever N.
constexpr std::size_t zero_batch = std::min<std::size_t>(IOV_MAX, 1024);

} // namespace

ImageOutput::ImageOutput(int fd, const char* name) : fd_(fd), name_(name)
{
    struct stat st;
    is_regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void ImageOutput::write_sectors(const std::uint8_t* sectors, std::uint32_t count)
{
    write_bytes(sectors, std::uint64_t{count} * SECSIZE);
    nsecs_written_ += count;
}

void ImageOutput::write_zero_sectors(std::int64_t count)
{
    if (count <= 0)
        return;
    const std::uint64_t nbytes = static_cast<std::uint64_t>(count) * SECSIZE;
    if (is_regular_)
        skip_zero_bytes(nbytes);
    else
        write_zero_bytes(nbytes);
    nsecs_written_ += static_cast<std::uint64_t>(count);
}

// The image is written forward from an emptied file, so its length is the
// current offset: skipping forward and extending the file to the new offset
// leaves a hole that reads as zeros, one run at a time.
void ImageOutput::skip_zero_bytes(std::uint64_t nbytes)
{
    if (nbytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        fail(EFBIG);
    const off_t end = ::lseek(fd_, static_cast<off_t>(nbytes), SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0)
        fail(errno);
}

void ImageOutput::write_zero_bytes(std::uint64_t nbytes)
{
    iovec table[zero_batch];
    while (nbytes > 0) {
        std::size_t niov = 0;
        for (std::uint64_t left = nbytes; left > 0 && niov < zero_batch; ++niov) {
            std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, SECSIZE));
            table[niov] = {const_cast<std::uint8_t*>(zero_sector.data()), length};
            left -= length;
        }
        ssize_t done = ::writev(fd_, table, static_cast<int>(niov));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            fail(done < 0 ? errno : ENOSPC);
        nbytes -= static_cast<std::uint64_t>(done);
    }
}

void ImageOutput::write_bytes(const std::uint8_t* bytes, std::uint64_t nbytes)
{
    while (nbytes > 0) {
        ssize_t done = ::write(fd_, bytes, static_cast<std::size_t>(nbytes));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            fail(done < 0 ? errno : ENOSPC);
        bytes += done;
        nbytes -= static_cast<std::uint64_t>(done);
    }
}

void ImageOutput::fail(int error) const
{
    std::fprintf(stderr, write_format, name_, std::strerror(error));
    ::_exit(status_output);
}

} // namespace hfsmint
