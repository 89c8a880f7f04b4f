// The map writer: pacing, whole writes that start a new journal, and appends to it.
#include "internal/state/map_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "internal/state/files.h"

namespace wgnode::state {
namespace {

std::string systemError(int err) { return std::strerror(err); }

}  // namespace

MapWriter::MapWriter(std::string dir, std::chrono::milliseconds interval, Clock clock, WallClock wallClock)
    : path_(joinPath(dir, NetworkMapFile)),
      journalPath_(joinPath(dir, NetworkJournalFile)),
      interval_(interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      wallClock_(wallClock ? std::move(wallClock) : WallClock([] { return int64_t(::time(nullptr)); })) {}

bool MapWriter::dueLocked() const { return !lastWrite_ || clock_() - *lastWrite_ >= interval_; }

Result<bool> MapWriter::offer(NetworkMap map) {
    std::lock_guard lock(mutex_);
    held_ = std::move(map);  // a newer map replaces one still held: only the latest counts
    retryText_.clear();
    heldChanges_.clear();  // the whole map has them
    if (!dueLocked()) return false;
    return writeHeldLocked();
}

Result<bool> MapWriter::offerChanges(PeerChanges changes) {
    std::lock_guard lock(mutex_);
    if (changes.empty()) return false;
    if (heldChanges_.empty()) {
        heldChanges_ = std::move(changes);
    } else {
        for (auto& [key, record] : changes) heldChanges_.insert_or_assign(key, std::move(record));
    }
    if (!dueLocked()) return false;
    return writeHeldLocked();
}

bool MapWriter::wantsWhole() const {
    std::lock_guard lock(mutex_);
    return !held_ && (!journal_ || journal_->journalBytes > journal_->mapBytes);
}

void MapWriter::goOnFrom(const NetworkMap& map) {
    std::lock_guard lock(mutex_);
    // A map written before journals were kept names no generation: the next one is whole.
    if (map.onDisk.generation.empty()) return;
    journal_ = map.onDisk;
}

Result<bool> MapWriter::flushDue() {
    std::lock_guard lock(mutex_);
    if (!dueLocked()) return false;
    return writeHeldLocked();
}

Result<bool> MapWriter::flush() {
    std::lock_guard lock(mutex_);
    return writeHeldLocked();
}

std::optional<std::chrono::steady_clock::time_point> MapWriter::dueAt() const {
    std::lock_guard lock(mutex_);
    // Changes with no journal to go to wait for a whole map, which wantsWhole() asks for.
    if (!held_ && (heldChanges_.empty() || !journal_)) return std::nullopt;
    if (!lastWrite_) return clock_();
    return *lastWrite_ + interval_;
}

uint64_t MapWriter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

Result<bool> MapWriter::writeHeldLocked() {
    bool wrote = false;
    if (held_) {
        auto whole = writeWholeLocked();
        if (!whole) return whole;
        wrote = *whole;
    }
    if (heldChanges_.empty() || !journal_) return wrote;
    // A failed append is tried again a whole interval later, as a failed map.
    lastWrite_ = clock_();
    if (auto r = appendLocked(heldChanges_); !r)
        return fail("failed to write the network map: " + r.error().text, r.error().code);
    heldChanges_.clear();
    ++writes_;
    return true;
}

Result<bool> MapWriter::writeWholeLocked() {
    // The held map gives its rendered peers to the text, so after a failed write the text
    // itself is what is held.
    std::string text = retryText_.empty() ? serializeContent(std::move(*held_)) : std::move(retryText_);
    retryText_.clear();
    const std::size_t hash = std::hash<std::string_view>{}(text);
    if (writtenHash_ && hash == *writtenHash_) {
        held_.reset();  // the files already say this
        return false;
    }
    const std::size_t contentSize = text.size();
    const std::string generation = newGeneration();
    appendEnd(text, generation, wallClock_());
    // A failed write is tried again a whole interval later (the map stays held), not at
    // every message.
    lastWrite_ = clock_();
    auto written = writeFileAtomically(path_, text);
    if (!written) {
        text.resize(contentSize);
        retryText_ = std::move(text);
        return fail("failed to write the network map: " + written.error().text, written.error().code);
    }
    writtenHash_ = hash;
    held_.reset();
    ++writes_;
    // The new map's journal starts empty. Lines of the map before are never read as this
    // one's (another generation), but new lines behind them would never be read either;
    // an empty journal that could not be made is cut to size by the first append.
    journal_ = NetworkMap::OnDisk{.generation = generation, .mapBytes = text.size()};
    Fd fd(::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 0600));
    if (fd.fd >= 0) {
        (void)::fchmod(fd.fd, 0600);
        (void)syncDirectory(directoryOf(journalPath_));
    }
    return true;
}

Result<void> MapWriter::appendLocked(const PeerChanges& changes) {
    const std::string line = journalLine(journal_->generation, journal_->journalLines + 1, wallClock_(), changes);
    // Any failure leaves the journal to the next whole map, which starts it anew: the map is
    // then kept as it was before there was a journal, not held back until the journal heals.
    auto failed = [&](std::string_view what, int err, std::string_view why = {}) {
        journal_.reset();
        return fail(fmt::format("{} {}: {}", what, journalPath_, why.empty() ? systemError(err) : why), err);
    };
    Fd fd(::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 0600));
    if (fd.fd < 0) return failed("open", errno);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return failed("stat", errno);
    if (!S_ISREG(st.st_mode)) return failed("open", EINVAL, "not a regular file");
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.fd, 0600);
    // Lines this writer wrote are gone (cut by someone else).
    if (std::size_t(st.st_size) < journal_->journalBytes) return failed("append to", EINVAL, "shorter than written");
    // Anything after the lines read back or written (a torn line, an older map's lines) would
    // hide the new ones; so would a line that failed half-way.
    const auto good = off_t(journal_->journalBytes);
    if (std::size_t(st.st_size) > journal_->journalBytes && ::ftruncate(fd.fd, good) != 0)
        return failed("truncate", errno);
    if (auto r = writeAll(fd.fd, line); !r) {
        (void)!::ftruncate(fd.fd, good);
        return failed("write", r.error().code);
    }
    if (::fdatasync(fd.fd) != 0) {
        const int err = errno;
        (void)!::ftruncate(fd.fd, good);
        return failed("fsync", err);
    }
    ++journal_->journalLines;
    journal_->journalBytes += line.size();
    writtenHash_.reset();  // the files no longer say what the whole map said
    return {};
}

}  // namespace wgnode::state
