// For tests: a memory card in a fresh temporary directory, set as the card
// root for the life of the object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace quorl {

class TempCard {
 public:
  TempCard() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("quorl-card-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(root_ / "config");
    SetCardRoot(root_.c_str());
  }
  ~TempCard() {
    SetCardRoot(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempCard(const TempCard&) = delete;
  TempCard& operator=(const TempCard&) = delete;

  // Writes `bytes` to the file of card path `cardPath` ("/MS/config/x.cfg").
  void Write(std::string_view cardPath, std::string_view bytes) {
    std::filesystem::path file = MachinePath(cardPath);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
  }

  std::filesystem::path MachinePath(std::string_view cardPath) const {
    std::string_view prefix(kCardPrefix);
    EXPECT_TRUE(cardPath.starts_with(prefix)) << cardPath;
    return root_ / cardPath.substr(prefix.size());
  }

  // What ConfigReader prints for a problem with the file at `path`, a card
  // path or one outside the card: the path as given, then the machine path
  // and the reason.
  std::string Problem(std::string_view path, std::string_view reason) const {
    std::string machine(path);
    if (path.starts_with(std::string_view(kCardPrefix))) machine = MachinePath(path).string();
    return "problem reading file " + std::string(path) + "\n  " + machine + ": " +
           std::string(reason) + "\n";
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace quorl
