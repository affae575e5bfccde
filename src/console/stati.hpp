// The status files of a data folder as the console reads them: every station process of this
// computer replaces its "bbs_status_<role>.json" there every 2 s (by renaming a finished file over
// it). Anyone who writes in the folder can put anything under that name, so a file is read only
// when it is a regular file of a size a station writes: a FIFO or a device is refused without
// waiting on it, an oversized file without reading it.
//
// Threads: `leggi_limitato` is a plain function; a `LettoreStati` belongs to the thread that uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace azk {

// A status file larger than this is not one a station wrote.
inline constexpr size_t STATO_MAX = 4 * 1024 * 1024;

// The whole content of a regular file of at most `massimo` bytes; nothing when it is missing,
// unreadable, not a regular file, or larger (also when it grew past the bound while being read).
std::optional<std::string> leggi_limitato(const std::string& path, size_t massimo);

// Reads the status files of a data folder, parsing again only the files that changed since its
// last look (another file, size or modification time): the console looks every 700 ms, a station
// writes every 2 s.
class LettoreStati {
public:
    // The files named "bbs_status_<role>.json" modified within the last `eta_max`, in file-name
    // order, each a JSON object; unreadable, oversized and garbled files are left out. The
    // pointers stay valid until the next call.
    std::vector<const nlohmann::json*> freschi(const std::string& data_dir, std::chrono::duration<double> eta_max);
    // Changes whenever `freschi` answers other files or other contents than the call before.
    unsigned long long versione() const { return versione_; }

private:
    struct Voce {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        std::optional<nlohmann::json> stato;  // nothing: the file is not a status
    };
    std::map<std::string, Voce> noti_;
    std::vector<const nlohmann::json*> ultimi_;
    unsigned long long versione_ = 0;
};

}  // namespace azk
