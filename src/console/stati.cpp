/*
 * Lists the status files of a folder, parses those whose identity changed and hands out pointers
 * into a cache that lives across calls. Each call goes from directory listing to pruning, then to
 * a `stat` per file, and opens a file only when device, inode, size or modification time differ
 * from the cached ones. The version counter moves when something was read again or the set of
 * answers changed.
 */
#include "console/stati.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace azk {

namespace fs = std::filesystem;

namespace {

class Descrittore {
public:
    explicit Descrittore(int fd) : fd_(fd) {}
    ~Descrittore() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descrittore(const Descrittore&) = delete;
    Descrittore& operator=(const Descrittore&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The strict comparison demands at least one character between the two parts: they take 11 and 5,
// so "bbs_status_.json", with 16, is refused.
bool e_uno_stato(const std::string& nome) {
    constexpr std::string_view testa = "bbs_status_", coda = ".json";
    return nome.size() > testa.size() + coda.size() && nome.starts_with(testa) && nome.ends_with(coda);
}

bool stesso_tempo(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::system_clock::time_point quando(const timespec& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

std::optional<std::string> leggi_limitato(const std::string& path, size_t massimo) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
    Descrittore f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd() < 0) return std::nullopt;
    struct stat s {};
    // Checked on the open descriptor, so the answer concerns the very file read below even if the
    // path is renamed over meanwhile.
    if (::fstat(f.fd(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_size < 0 || static_cast<size_t>(s.st_size) > massimo)
        return std::nullopt;
    std::string testo;
    testo.reserve(static_cast<size_t>(s.st_size));
    char buf[16 * 1024];
    while (true) {
        ssize_t n = ::read(f.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return testo;
        // The size seen by `fstat` may be out of date by now, so the bound is tested again before
        // each append.
        if (testo.size() + static_cast<size_t>(n) > massimo) return std::nullopt;
        testo.append(buf, static_cast<size_t>(n));
    }
}

std::vector<const nlohmann::json*> LettoreStati::freschi(const std::string& data_dir,
                                                         std::chrono::duration<double> eta_max) {
    std::vector<std::string> nomi;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string nome = it->path().filename().string();
        if (e_uno_stato(nome)) nomi.push_back(std::move(nome));
    }
    // The binary search below needs this order, and the answer inherits it.
    std::sort(nomi.begin(), nomi.end());
    // Files gone since the last look are forgotten.
    std::erase_if(noti_, [&](const auto& v) { return !std::binary_search(nomi.begin(), nomi.end(), v.first); });

    const auto ora = std::chrono::system_clock::now();
    std::vector<const nlohmann::json*> out;
    bool riletto = false;
    for (const auto& nome : nomi) {
        const std::string path = (fs::path(data_dir) / nome).string();
        struct stat s {};
        // A file that is too old is skipped but keeps its cache entry. A modification time ahead
        // of the clock gives a negative age and passes.
        if (::stat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode) || ora - quando(s.st_mtim) > eta_max) continue;
        Voce& v = noti_[nome];
        if (v.dev != s.st_dev || v.ino != s.st_ino || v.size != s.st_size || !stesso_tempo(v.mtime, s.st_mtim)) {
            // The new identity is stored with an empty `stato` before reading, so a file that
            // can't be read or parsed is not tried again until it changes.
            v = {s.st_dev, s.st_ino, s.st_size, s.st_mtim, std::nullopt};
            riletto = true;
            if (auto testo = leggi_limitato(path, STATO_MAX)) {
                auto j = nlohmann::json::parse(*testo, nullptr, false);
                if (j.is_object()) v.stato = std::move(j);
            }
        }
        // Map entries don't move when others are inserted, so pointers taken earlier in this loop
        // stay good.
        if (v.stato) out.push_back(&*v.stato);
    }
    // The comparison is between pointers: it notices files that came, went or aged out, while
    // `riletto` covers new contents at an unchanged address. The old pointers are never followed,
    // since their entries may be erased.
    if (riletto || out != ultimi_) ++versione_;
    ultimi_ = out;
    return out;
}

}  // namespace azk
