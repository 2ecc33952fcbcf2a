// Scratch files and in-memory inputs and outputs for the xormend unit tests.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "byte_io.h"

namespace xormend::testing {

inline std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The bytes of a string, handed out at most `piece` at a time (as a file's
// mapped windows end), failing after `fail_after` bytes when asked to.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t piece = SIZE_MAX, std::size_t fail_after = SIZE_MAX)
      : bytes_(std::move(bytes)), piece_(piece), fail_after_(fail_after) {}

  Bytes peek(std::size_t max) override {
    if (position_ >= fail_after_) failed_ = true;
    if (failed_) return {};
    std::size_t n = std::min({max, bytes_.size() - position_, piece_ - position_ % piece_, fail_after_ - position_});
    return {reinterpret_cast<const unsigned char*>(bytes_.data()) + position_, n};
  }
  void advance(std::size_t count) override { position_ += count; }
  bool failed() const override { return failed_; }
  bool holds(const void*) const override { return false; }
  std::size_t position() const { return position_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t fail_after_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Collects what is written; refuses everything after `room` bytes.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::size_t room = SIZE_MAX) : room_(room) {}
  bool write(Bytes bytes) override {
    if (bytes_.size() + bytes.size() > room_) return false;
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t room_;
  std::string bytes_;
};

// Collects what is written, and counts the zeros that it is told need not
// be written (where both inputs of a pass are holes).
class ZeroCountingSink final : public ByteSink {
 public:
  bool write(Bytes bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  bool write_zeros(std::int64_t count) override {
    bytes_.append(static_cast<std::size_t>(count), '\0');
    zeros_ += static_cast<std::size_t>(count);
    return true;
  }
  std::int64_t offset() const override { return static_cast<std::int64_t>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }
  std::size_t zeros() const { return zeros_; }

 private:
  std::string bytes_;
  std::size_t zeros_ = 0;
};

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "xormend-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // The names in the directory, sorted, dot files included.
  std::string listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& name : names) all += (all.empty() ? "" : " ") + name;
    return all;
  }

  std::filesystem::path dir_;
};

}  // namespace xormend::testing
