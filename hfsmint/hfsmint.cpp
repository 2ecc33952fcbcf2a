// The driver: checks the arguments, opens the image in place of standard
// output, fills the volume info record and calls the region writers in image order.
#include "hfsmint.h"

#include "check.h"
#include "messages.h"
#include "platform.h"
#include "progress.h"
#include "regions.h"

#include <cstdlib>
#include <cstring>

namespace hfsmint {

namespace {

constexpr int nargs = 3;
constexpr int image_fd = 1;
constexpr int terminal_fd = 2;
// Below this, writing every byte takes a moment, and a progress line would
// only flicker.
constexpr std::uint64_t min_progress_bytes = std::uint64_t{64} << 20;

}  // namespace

void write_boot_blocks(VolumeInfo* infop) {
  HFSMINT_ASSERT(infop->nsecs_left >= 2);
  infop->output->write_zero_sectors(2);
  infop->nsecs_left -= 2;
}

// Free space, then the alternate master directory block and the last sector.
// nsecs_left ends at 1: the two sectors after the free space are written
// without being subtracted.
void write_tail(VolumeInfo* infop) {
  HFSMINT_ASSERT(infop->nsecs_left >= 2);
  infop->output->write_zero_sectors(infop->nsecs_left - 2);
  infop->nsecs_left = 1;
  infop->output->write_sector(bufu);
  infop->output->write_zero_sectors(1);
}

void write_volume(VolumeInfo* infop) {
  write_boot_blocks(infop);
  write_mdb(infop);
  write_bitmap(infop);
  write_extents_file(infop);
  write_catalog_file(infop);
  write_desktop_fork(infop);
  write_tail(infop);
}

int run(int argc, char** argv) {
  platform::use_raw_standard_streams();
  platform::on_stop_signals(erase_progress_line);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return print_help();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return print_version();
  if (argc - 1 != nargs) return report_usage();
  const char* filename = argv[1];
  VolumeInfo info{};
  info.volname = argv[2];
  if (std::strlen(info.volname) > max_volname_length) return report_long_volname();
  if (std::strchr(info.volname, path_separator) != nullptr) return report_volname_separator();
  info.nsecs_left = parse_sector_count(argv[3]);
  if (info.nsecs_left < min_nsecs) return report_too_few_nsecs();
  if (info.nsecs_left > max_nsecs) return report_too_many_nsecs();
  std::optional<std::time_t> epoch;
  if (const char* text = std::getenv("SOURCE_DATE_EPOCH")) {
    epoch = parse_source_date_epoch(text);
    if (!epoch) return report_bad_epoch();
  }
  if (int error = platform::open_image(filename); error != 0) return report_open_failure(filename, error);
  info.create_time = hfs_date(wall_clock_time(epoch));
  ImageOutput output(image_fd, filename);
  // Where it leaves holes, even the largest image is written at once.
  const std::uint64_t nsecs = static_cast<std::uint64_t>(info.nsecs_left);
  if (!output.leaves_holes() && nsecs * SECSIZE > min_progress_bytes && platform::is_terminal(terminal_fd))
    output.show_progress(nsecs);
  info.output = &output;
  write_volume(&info);
  return status_ok;
}

}  // namespace hfsmint
