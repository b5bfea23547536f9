// A second program on the same database file, for the tests that need two
// processes: "append <n>" adds n event records, "settings <n>" writes and reads
// back n settings. Any failure is printed and ends the program with 1.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "store/SvcSdrDB.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const int count = std::atoi(argv[2]);
  try {
    sdr::store::TSdrDataBase db;
    if (mode == "append") {
      for (int i = 0; i < count; ++i) {
        db.AddEvent("child event " + std::to_string(i), 46000.0 + i / 86400.0);
      }
    } else if (mode == "settings") {
      for (int i = 0; i < count; ++i) {
        const std::string key = "ChildSetting" + std::to_string(i % 50);
        db.WriteInteger(key, i);
        if (db.ReadInteger(key, -1) != i) {
          std::fprintf(stderr, "setting %s lost its value %d\n", key.c_str(), i);
          return 1;
        }
        db.ReadFloat("LastEventLogTime", 0);
      }
    } else {
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), error.what());
    return 1;
  }
  return 0;
}
