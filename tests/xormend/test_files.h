// Scratch files and streams for the xormend unit tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "stream.h"

namespace xormend::testing {

// An anonymous read-write stream holding bytes, positioned at its start.
inline FilePtr stream_with(std::string_view bytes) {
  FilePtr stream{std::tmpfile()};
  EXPECT_TRUE(stream);
  std::fwrite(bytes.data(), 1, bytes.size(), stream.get());
  std::rewind(stream.get());
  return stream;
}

// Everything from the stream's start.
inline std::string contents(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string bytes;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, stream)) > 0;) bytes.append(block, n);
  return bytes;
}

inline std::string file_contents(const std::filesystem::path& path) {
  FilePtr stream{std::fopen(path.c_str(), "rb")};
  return stream ? contents(stream.get()) : std::string("<missing>");
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  FilePtr stream{std::fopen(path.c_str(), "wb")};
  ASSERT_TRUE(stream);
  std::fwrite(bytes.data(), 1, bytes.size(), stream.get());
}

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "xormend-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace xormend::testing
