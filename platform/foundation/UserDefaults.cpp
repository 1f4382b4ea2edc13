/*
 * Stores preferences as one JSON file per domain and tells observers when a value they watch
 * changes. A UserDefaults object forwards to its Store, which layers registered fallback values
 * under a DomainFile that the process's open stores of that domain share. A change is queued as
 * pending, then merged into a fresh read of the file under a file lock, so what other processes
 * wrote to other keys survives. The values before and after are compared, and the differences go
 * out once the domain's mutex is released, so handlers may read or write preferences themselves.
 * Writes reach the disk durably when synchronize() is called, not before.
 */
#include "platform/foundation/UserDefaults.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/FileLock.hpp"
#include "platform/foundation/Paths.hpp"

namespace kelvory {

namespace defaults_detail {

using Value = DefaultsValue;
using Dictionary = DefaultsValue::Dictionary;

// One key's difference between two states. Nothing in oldValue means the key was added, nothing in
// newValue that it was removed.
struct Change {
    std::string key;
    std::optional<Value> oldValue;
    std::optional<Value> newValue;
};

class DomainListener {
public:
    virtual ~DomainListener() = default;
    // Called by DomainFile::notify() with no DomainFile mutex held, so an implementation may call
    // back into the domain.
    virtual void domainChanged(const std::vector<Change>& changes) = 0;
};

// Keys whose values differ between two versions of a domain.
std::vector<Change> differences(const Dictionary& before, const Dictionary& after) {
    // A merge walk over two dictionaries that must both iterate in ascending key order. With
    // before {a:1, c:3} and after {a:2, b:5} it yields a 1→2, then b added with 5 since "b" < "c",
    // then c removed once the second side has run out.
    std::vector<Change> changes;
    auto a = before.begin();
    auto b = after.begin();
    while (a != before.end() || b != after.end()) {
        if (b == after.end() || (a != before.end() && a->first < b->first)) {
            changes.push_back({a->first, a->second, std::nullopt});
            ++a;
        } else if (a == before.end() || b->first < a->first) {
            changes.push_back({b->first, std::nullopt, b->second});
            ++b;
        } else {
            if (!(a->second == b->second)) changes.push_back({a->first, a->second, b->second});
            ++a;
            ++b;
        }
    }
    return changes;
}

// Where problems with preferences files go; until a reporter is set, the first few wait.
std::mutex reporterMutex;
UserDefaults::ProblemReporter reporter;
// Guarded by reporterMutex, like the reporter. setProblemReporter() empties it by swapping; once
// 64 lines wait, later ones are dropped.
std::vector<std::string> waitingReports;
constexpr std::size_t waitingReportLimit = 64;

void reportDefaultsProblem(std::string line) {
    UserDefaults::ProblemReporter current;
    {
        std::lock_guard lock(reporterMutex);
        if (!reporter) {
            if (waitingReports.size() < waitingReportLimit) waitingReports.push_back(std::move(line));
            return;
        }
        // The reporter is copied and called after the lock is gone, so it may report a problem or
        // set another reporter without blocking on reporterMutex.
        current = reporter;
    }
    try {
        current(line);
    } catch (...) {
        // A report that can't be made is lost; the preferences are not.
    }
}

// Whether this version of the file is news: every store of a domain reads it again and again.
bool firstReportOf(const std::string& path, const std::string& identity) {
    static std::mutex mutex;
    static std::map<std::string, std::string> reported;
    std::lock_guard lock(mutex);
    // A path seen for the first time gets an empty string here, which an empty identity would
    // match; reportUnread() therefore turns empty identities away before it asks.
    auto& last = reported[path];
    if (last == identity) return false;
    last = identity;
    return true;
}

// One domain's file as this process knows it. Shared by every store of the domain.
class DomainFile {
public:
    DomainFile(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

    const std::string& name() const { return name_; }

    std::optional<Value> value(std::string_view key) {
        std::lock_guard lock(mutex_);
        // Loading is lazy: the file is first read when some call needs its values, and later reads
        // are answered from values_ until a write or synchronize() looks at the file again.
        ensureLoaded();
        auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

    Dictionary snapshot() {
        std::lock_guard lock(mutex_);
        ensureLoaded();
        return values_;
    }

    // Stores a value, or removes the key when value is empty. The result says whether the file
    // took the change; when it didn't, this process still sees the new value and the change stays
    // pending for a later flush.
    bool set(std::string_view key, std::optional<Value> value) {
        std::vector<Change> changes;
        bool written;
        {
            std::lock_guard lock(mutex_);
            ensureLoaded();
            // Taken before the flush because flush() may also bring in keys another process wrote.
            // With {a:1} here and {a:1, b:2} in the file, setting a to 3 ends in {a:3, b:2}, and
            // listeners hear of both a and b.
            Dictionary before = values_;
            pending_[std::string(key)] = value;
            // Applied here as well as in flush(): a domain in memory has no file to merge with,
            // and when the file lock can't be had, writeWhole() returns before it touches values_.
            apply(pending_, values_);
            written = flush();
            changes = differences(before, values_);
        }
        notify(changes);
        return written;
    }

    // Re-reads the file (or writes what is pending) and makes it durable.
    bool synchronize(std::optional<Dictionary>* contents = nullptr) {
        std::vector<Change> changes;
        bool ok = true;
        {
            std::lock_guard lock(mutex_);
            ensureLoaded();
            Dictionary before = values_;
            // flush() re-reads the file while merging, so a separate load() is needed just when
            // nothing is pending.
            if (!pending_.empty()) {
                ok = flush();
            } else {
                load();
            }
            // The flag is cleared after a successful sync alone, so a failed one is tried again at
            // the next call. It is skipped when nothing was written here since the last sync or
            // when there is no file.
            if (ok && needsSync_ && exists_ && !path_.empty()) {
                ok = AtomicFile::sync(path_).has_value();
                if (ok) needsSync_ = false;
            }
            changes = differences(before, values_);
            // Copied while the mutex is still held, so the caller gets the same state that was
            // compared for the listeners. A domain without a file gives nothing, which differs
            // from an empty dictionary.
            if (contents) *contents = exists_ ? std::optional<Dictionary>(values_) : std::nullopt;
        }
        notify(changes);
        return ok;
    }

    // Makes the domain hold exactly the given values, where set() merges key by key. Keys in the
    // file but not in the argument are gone afterwards, including those another process added.
    bool replace(const Dictionary& domain) {
        std::vector<Change> changes;
        bool ok;
        {
            std::lock_guard lock(mutex_);
            ensureLoaded();
            Dictionary before = values_;
            pending_.clear();
            ok = writeWhole([&](Dictionary& base) { base = domain; }, true);
            // With replacing set, writeWhole() leaves values_ alone, so it is assigned here once
            // the write has succeeded. After a failure the cached values stay as they were.
            if (ok) values_ = domain;
            changes = differences(before, values_);
        }
        notify(changes);
        return ok;
    }

    bool remove() {
        std::vector<Change> changes;
        bool ok = true;
        {
            std::lock_guard lock(mutex_);
            ensureLoaded();
            Dictionary before = values_;
            pending_.clear();
            // The removal happens under the same file lock as the writes, so it can't fall between
            // another process's read and write. A domain in memory has no file and just drops its
            // values.
            if (!path_.empty()) {
                auto guard = lockFile();
                ok = guard && AtomicFile::remove(path_).has_value();
            }
            if (ok) {
                values_.clear();
                exists_ = false;
                needsSync_ = false;
            }
            changes = differences(before, values_);
        }
        notify(changes);
        return ok;
    }

    void addListener(std::weak_ptr<DomainListener> listener) {
        std::lock_guard lock(listenersMutex_);
        listeners_.push_back(std::move(listener));
    }

private:
    using Pending = std::map<std::string, std::optional<Value>, std::less<>>;

    // An entry without a value stands for a removal, so it erases the key rather than being
    // skipped. Pending holds one entry per key, so the last change to a key wins.
    static void apply(const Pending& pending, Dictionary& values) {
        for (const auto& [key, value] : pending) {
            if (value)
                values.insert_or_assign(key, *value);
            else
                values.erase(key);
        }
    }

    void ensureLoaded() {
        if (!loaded_) load();
    }

    // Reads the file into values_, keeping what is still pending on top.
    void load() {
        // Set before the read, so a file that can't be read isn't retried by each lookup;
        // synchronize() and writes do read it again.
        loaded_ = true;
        if (path_.empty()) return;  // kept in memory: nothing to re-read
        values_.clear();
        exists_ = false;
        if (!path_.empty()) {
            auto read = readFile();
            exists_ = read.exists;
            // When the file can't be read, values_ stays empty apart from what is pending.
            if (read.values) values_ = std::move(*read.values);
        }
        // Changes the file hasn't taken yet must go back on top, or a re-read would make them
        // disappear from this process.
        apply(pending_, values_);
    }

    // The outcome of one read. No file gives exists = false with an empty dictionary; an
    // unreadable file gives exists = true with no values; a partly readable one gives the good
    // values plus the list of those left out.
    struct FileState {
        bool exists = false;
        std::optional<Dictionary> values;  // none when the file exists but can't be read
        std::string problem;               // why it can't be read
        std::vector<DefaultsValue::UnreadableValue> unreadable;  // values left out of a file that reads
        std::string identity;              // which version of the file this was

        // Whether the file must be kept aside before it is replaced: it holds something that
        // a fresh file would lose.
        bool keepsSomethingUnread() const { return exists && (!values || !unreadable.empty()); }
    };

    FileState readFile() const {
        FileState state;
        auto text = AtomicFile::read(path_);
        // A missing file is the normal state of a new domain, not a problem. Other read errors go
        // on below and count as an existing file that can't be read, which keeps writeWhole() from
        // simply overwriting it.
        if (!text && text.error().notFound()) {
            state.values = Dictionary{};
            return state;
        }
        state.exists = true;
        struct stat info{};
        // Device, inode, size and modification time to the nanosecond change when the file is
        // replaced or edited, so a new version gets its own report. If stat() fails the identity
        // stays empty and nothing is reported.
        if (::stat(path_.c_str(), &info) == 0)
            state.identity = fmt::format("{}:{}:{}:{}.{}", info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                                         info.st_mtim.tv_nsec);
        if (!text) {
            state.problem = text.error().description();
        } else if (auto reading = DefaultsValue::readDomain(*text)) {
            state.values = std::move(reading->values);
            state.unreadable = std::move(reading->unreadable);
        } else {
            state.problem = fmt::format("Can't read {}: it isn't a JSON object.", path_);
        }
        // Callers hold mutex_, so a reporter reached from here must not use the preferences of
        // this same domain.
        if (state.keepsSomethingUnread()) reportUnread(state);
        return state;
    }

    // Tells once per version of the file what of it can't be read, and why.
    void reportUnread(const FileState& state) const {
        if (state.identity.empty() || !firstReportOf(path_, state.identity)) return;
        if (!state.values) {
            reportDefaultsProblem(fmt::format("{} Its preferences read as empty until it is replaced.", state.problem));
            return;
        }
        // Limits the lines for a badly damaged file: 23 unreadable values give 20 named lines and
        // one that says 3 more were left out.
        constexpr std::size_t named = 20;
        for (std::size_t i = 0; i < state.unreadable.size() && i < named; ++i) {
            const auto& value = state.unreadable[i];
            reportDefaultsProblem(fmt::format("Left out the preference \u201c{}\u201d of {}, which can't be read: {}.",
                                              value.key, name_, value.reason));
        }
        if (state.unreadable.size() > named)
            reportDefaultsProblem(fmt::format("Left out {} more preferences of {} that can't be read.",
                                              state.unreadable.size() - named, name_));
    }

    // Takes the lock that makes a read-modify-write exclusive between processes; it is held as
    // long as the returned object lives. Call it with a non-empty path_. Nothing comes back when
    // the directory can't be made or the lock can't be had.
    std::optional<FileLock> lockFile() const {
        if (!Paths::createDirectories(directory(), 0700)) return std::nullopt;
        // The lock is on a neighbouring file since keepAside() renames the preferences file
        // itself, and a lock on that would move away with it.
        auto guard = FileLock::acquire(path_ + ".lock");
        if (!guard) return std::nullopt;
        return std::move(*guard);
    }

    // The path up to its last slash: "/p/app.json" gives "/p". A path from pathForDomain() has a
    // slash by its format.
    std::string directory() const { return path_.substr(0, path_.rfind('/')); }

    // Moves an unreadable file out of the way so a fresh one never replaces it unseen; where
    // it went.
    std::optional<std::string> keepAside() const {
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The names tried are ".corrupt", then ".corrupt.1" up to ".corrupt.99". When all 100
            // are taken nothing is moved, and the caller gives up its write so that no earlier
            // copy is overwritten.
            std::string aside = path_ + ".corrupt" + (attempt == 0 ? std::string() : fmt::format(".{}", attempt));
            struct stat info{};
            // lstat() rather than stat(), so a symbolic link whose target is gone still counts as
            // a taken name.
            if (::lstat(aside.c_str(), &info) == 0) continue;
            if (::rename(path_.c_str(), aside.c_str()) != 0) return std::nullopt;
            return aside;
        }
        return std::nullopt;
    }

    // A locked read-modify-write of the file; values_ becomes what the file now holds.
    template <class Modify>
    bool writeWhole(Modify modify, bool replacing) {
        // A domain in memory counts as written at once; its callers have set values_ or do so
        // themselves.
        if (path_.empty()) return true;
        auto guard = lockFile();
        if (!guard) return false;
        // Read again under the lock, since another process may have written after values_ was
        // loaded. The change is applied to this state, not to the cached one.
        FileState state = readFile();
        if (state.keepsSomethingUnread()) {
            auto aside = keepAside();
            if (!aside) return false;
            if (state.values) {
                reportDefaultsProblem(fmt::format("Kept the preferences file {} aside as {}: {} of its values couldn't "
                                                  "be read and the rest are kept.",
                                                  path_, *aside, state.unreadable.size()));
            } else {
                reportDefaultsProblem(fmt::format("Kept the preferences file {} aside as {}: {}", path_, *aside,
                                                  state.problem));
            }
            // After the rename nothing is left at path_. Clearing the flag rules out the "nothing
            // changed" shortcut below, so a new file does get written, and gives it the mode of a
            // new file.
            state.exists = false;
        }
        // Starts from what could be read, so a file with a few bad values keeps its good ones in
        // the replacement.
        Dictionary base = state.values ? *state.values : Dictionary{};
        modify(base);
        // A write that changes no value of a file that reads whole (the same position stored
        // again, say) leaves the file as it is: nothing to make durable either.
        if (state.exists && state.values && base == *state.values) {
            // The cache still takes over base, because the fresh read may have found another
            // process's changes. needsSync_ is left as it is: an earlier write may still have to
            // be made durable.
            if (!replacing) values_ = std::move(base);
            exists_ = true;
            return true;
        }
        AtomicWriteOptions options;
        options.durable = false;  // synchronize() makes it durable
        // Readable and writable by the owner alone; a mode is chosen here just for a file that
        // doesn't exist yet.
        if (!state.exists) options.mode = 0600;
        auto written = AtomicFile::write(path_, DefaultsValue::encodeDomain(base), options);
        // Done before the result is checked, so this process sees the new values even when the
        // write failed; flush() then keeps them pending. It must follow the encoding above, since
        // base is moved from.
        if (!replacing) values_ = std::move(base);
        if (!written) return false;
        exists_ = true;
        needsSync_ = true;
        return true;
    }

    bool flush() {
        // Goes over the pending changes on top of the file's current contents. They are forgotten
        // after success alone, so a later set() or synchronize() carries along what failed before.
        bool ok = writeWhole([&](Dictionary& base) { apply(pending_, base); }, false);
        if (ok) pending_.clear();
        return ok;
    }

    void notify(const std::vector<Change>& changes) {
        if (changes.empty()) return;
        // Strong references collected under the lock keep the listeners alive through the calls,
        // which run after it is released. Listeners that are gone are dropped from the list on the
        // way.
        std::vector<std::shared_ptr<DomainListener>> alive;
        {
            std::lock_guard lock(listenersMutex_);
            std::erase_if(listeners_, [&](const std::weak_ptr<DomainListener>& weak) {
                auto strong = weak.lock();
                if (!strong) return true;
                alive.push_back(std::move(strong));
                return false;
            });
        }
        for (auto& listener : alive) listener->domainChanged(changes);
    }

    const std::string name_;
    const std::string path_;  // empty: kept in memory only
    std::mutex mutex_;
    // mutex_ guards this and the fields down to pending_; listeners_ has its own mutex, so
    // notifying never needs mutex_.
    bool loaded_ = false;
    bool exists_ = false;
    // Set by a successful write, cleared by a successful sync or by removing the file.
    bool needsSync_ = false;
    Dictionary values_;
    // Changes the file hasn't accepted yet; empty again after each successful flush().
    Pending pending_;
    std::mutex listenersMutex_;
    std::vector<std::weak_ptr<DomainListener>> listeners_;
};

// Gives the one DomainFile the process shares for a path, made on demand. Sharing is what lets a
// change through one store reach the observers of another.
std::shared_ptr<DomainFile> domainFile(std::string_view name) {
    static std::mutex mutex;
    // Weak references, so a DomainFile lives as long as something uses it; expired entries are
    // swept out at each call. With no store open, the next use reads the file anew.
    static std::map<std::string, std::weak_ptr<DomainFile>> files;
    std::string path = UserDefaults::pathForDomain(name);
    std::lock_guard lock(mutex);
    std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
    if (auto existing = files[path].lock()) return existing;
    auto file = std::make_shared<DomainFile>(std::string(name), path);
    files[path] = file;
    return file;
}

// One registration made by observe(). The store's list and the DefaultsObservation both own it,
// while its link back to the store is weak, so the two don't keep each other alive.
struct Observer {
    std::string key;
    UserDefaults::ChangeHandler handler;
    // Atomic because invalidate() may clear it on one thread while deliver() checks it on another
    // without a lock.
    std::atomic<bool> active{true};
    std::weak_ptr<Store> store;
};

// One UserDefaults object's layers and observers.
class Store : public DomainListener, public std::enable_shared_from_this<Store> {
public:
    explicit Store(std::shared_ptr<DomainFile> file) : file(std::move(file)) {}

    // Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
    // store. The UserDefaults constructor calls it.
    void attach() { file->addListener(weak_from_this()); }

    // The domain's own value wins over the registered one. A key stored as 12 and registered as 10
    // reads as 12, and as 10 after it is removed.
    std::optional<Value> effective(std::string_view key) const {
        if (auto value = file->value(key)) return value;
        std::lock_guard lock(mutex);
        auto found = registered.find(key);
        if (found == registered.end()) return std::nullopt;
        return found->second;
    }

    void domainChanged(const std::vector<Change>& changes) override {
        std::vector<Call> calls;
        {
            std::lock_guard lock(mutex);
            for (const auto& change : changes) {
                auto watching = observers.find(change.key);
                if (watching == observers.end()) continue;
                // Observers hear effective values, so a side missing from the domain is filled in
                // with the registered value. With 10 registered, removing a stored 12 is heard as
                // 12→10, and storing 10 for the first time is 10→10 and not heard at all.
                auto fallback = [&]() -> std::optional<Value> {
                    auto found = registered.find(change.key);
                    return found == registered.end() ? std::nullopt : std::optional<Value>(found->second);
                };
                auto oldValue = change.oldValue ? change.oldValue : fallback();
                auto newValue = change.newValue ? change.newValue : fallback();
                if (oldValue == newValue) continue;
                for (const auto& observer : watching->second) calls.push_back({observer, oldValue, newValue});
            }
        }
        deliver(calls);
    }

    // Adds to the registered values or overwrites them key by key; keys not mentioned stay. These
    // values live in memory and aren't written to the file.
    void registerDefaults(const Dictionary& defaults) {
        std::vector<Change> changes;
        {
            std::lock_guard lock(mutex);
            for (const auto& [key, value] : defaults) {
                auto found = registered.find(key);
                std::optional<Value> before = found == registered.end() ? std::nullopt : std::optional<Value>(found->second);
                registered.insert_or_assign(key, value);
                // file->value() takes the domain's mutex while this store's is held, so that order
                // is fixed: code holding the domain's mutex must not take this one. A key the
                // domain holds hides its registered value, so its effective value hasn't changed.
                if (before != value && observers.contains(key) && !file->value(key))
                    changes.push_back({key, before, value});
            }
        }
        notifyRegistered(changes);
    }

    void removeObserver(const Observer& observer) {
        std::lock_guard lock(mutex);
        auto found = observers.find(observer.key);
        if (found == observers.end()) return;
        std::erase_if(found->second, [&](const std::shared_ptr<Observer>& o) { return o.get() == &observer; });
        // An empty list is removed too, so a key's presence in the map means someone is watching
        // it.
        if (found->second.empty()) observers.erase(found);
    }

    const std::shared_ptr<DomainFile> file;
    // Guards registered and observers; it is released before any handler runs.
    mutable std::mutex mutex;
    Dictionary registered;
    std::map<std::string, std::vector<std::shared_ptr<Observer>>, std::less<>> observers;

private:
    // One observer to call, with the values it hears; gathered under the lock, called after.
    struct Call {
        std::shared_ptr<Observer> observer;
        std::optional<Value> oldValue, newValue;
    };

    static void deliver(const std::vector<Call>& calls) {
        // The flag is checked right before each call, so an observer invalidated after the calls
        // were gathered is skipped. A handler already running is not waited for.
        for (const auto& call : calls)
            if (call.observer->active.load()) call.observer->handler(call.oldValue, call.newValue);
    }

    // Changes of registered values for keys the domain doesn't hold.
    void notifyRegistered(const std::vector<Change>& changes) {
        std::vector<Call> calls;
        {
            std::lock_guard lock(mutex);
            for (const auto& change : changes) {
                auto watching = observers.find(change.key);
                if (watching == observers.end()) continue;
                // Passed on as they are: both values already come from the registered layer, so no
                // fallback has to be filled in.
                for (const auto& observer : watching->second) calls.push_back({observer, change.oldValue, change.newValue});
            }
        }
        deliver(calls);
    }
};

}  // namespace defaults_detail

using namespace defaults_detail;

DefaultsObservation::DefaultsObservation(std::shared_ptr<Observer> observer) : observer_(std::move(observer)) {}

DefaultsObservation& DefaultsObservation::operator=(DefaultsObservation&& other) noexcept {
    // The check keeps a self-move from ending the observation. Otherwise the one held so far is
    // ended before the new one is taken over.
    if (this != &other) {
        invalidate();
        observer_ = std::move(other.observer_);
    }
    return *this;
}

DefaultsObservation::~DefaultsObservation() { invalidate(); }

void DefaultsObservation::invalidate() {
    if (!observer_) return;
    // Cleared first, so calls already gathered are skipped even before the observer leaves the
    // store's list. observer_ is reset last because removeObserver() works on a reference to it; a
    // second call then finds nothing to do.
    observer_->active.store(false);
    if (auto store = observer_->store.lock()) store->removeObserver(*observer_);
    observer_.reset();
}

namespace {

std::mutex standardMutex;
std::string standardDomain(UserDefaults::applicationDomain);
UserDefaults* standardStore = nullptr;  // never freed: references to it may outlive any owner

}  // namespace

UserDefaults::UserDefaults(std::shared_ptr<Store> store) : store_(std::move(store)) { store_->attach(); }

UserDefaults::~UserDefaults() = default;

// Made at first use for the domain set by then.
UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardStore) standardStore = new UserDefaults(std::make_shared<Store>(domainFile(standardDomain)));
    return *standardStore;
}

void UserDefaults::setStandardDomain(std::string domain) {
    std::lock_guard lock(standardMutex);
    if (!isValidDomainName(domain)) domain = std::string(applicationDomain);
    standardDomain = std::move(domain);
    // The earlier object is left in place, so references from standard() stay valid but keep
    // reading and writing the former domain.
    standardStore = new UserDefaults(std::make_shared<Store>(domainFile(standardDomain)));
}

void UserDefaults::setProblemReporter(ProblemReporter newReporter) {
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(reporterMutex);
        reporter = newReporter;
        // Swapped out under the lock, so each waiting line is handed over once. Setting an empty
        // reporter leaves the lines waiting for the next one.
        if (reporter) waiting.swap(waitingReports);
    }
    for (auto& line : waiting) {
        try {
            newReporter(line);
        } catch (...) {
        }
    }
}

// The name becomes a file name: a slash would lead into another directory, and a NUL would cut the
// path short in calls that take C strings. The limit counts bytes, so the longest name keepAside()
// builds is 200 + 5 for ".json" + 11 for ".corrupt.99" = 216.
bool UserDefaults::isValidDomainName(std::string_view domain) {
    return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string_view::npos &&
           domain.find('\0') == std::string_view::npos && domain.size() <= 200;
}

std::unique_ptr<UserDefaults> UserDefaults::withSuiteName(std::string_view domain) {
    if (!isValidDomainName(domain)) return nullptr;
    return std::unique_ptr<UserDefaults>(new UserDefaults(std::make_shared<Store>(domainFile(domain))));
}

std::unique_ptr<UserDefaults> UserDefaults::inMemory() {
    // Made directly rather than through domainFile(), so each call gets a domain of its own; the
    // empty path keeps it off the disk.
    auto file = std::make_shared<DomainFile>("memory", "");
    return std::unique_ptr<UserDefaults>(new UserDefaults(std::make_shared<Store>(std::move(file))));
}

const std::string& UserDefaults::domainName() const { return store_->file->name(); }

std::string UserDefaults::pathForDomain(std::string_view domain) {
    return fmt::format("{}/{}.json", Paths::preferences(), domain);
}

std::optional<DefaultsValue> UserDefaults::objectForKey(std::string_view key) const { return store_->effective(key); }

namespace {

// A copy of the stored value when it has the asked-for type.
template <auto accessor>
auto typedCopy(const std::optional<DefaultsValue>& value) {
    using Value = std::remove_cvref_t<decltype(*(std::declval<const DefaultsValue&>().*accessor)())>;
    // The accessor gives a null pointer for another type, so a wrong type reads like a missing
    // key. The result must be a copy, as the pointer leads into the caller's temporary.
    const auto* found = value ? ((*value).*accessor)() : nullptr;
    return found ? std::optional<Value>(*found) : std::nullopt;
}

}  // namespace

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    return typedCopy<&DefaultsValue::stringValue>(objectForKey(key));
}

std::optional<UserDefaults::Data> UserDefaults::dataForKey(std::string_view key) const {
    return typedCopy<&DefaultsValue::dataValue>(objectForKey(key));
}

std::optional<UserDefaults::Array> UserDefaults::arrayForKey(std::string_view key) const {
    return typedCopy<&DefaultsValue::arrayValue>(objectForKey(key));
}

std::optional<UserDefaults::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
    return typedCopy<&DefaultsValue::dictionaryValue>(objectForKey(key));
}

std::optional<DefaultsValue::Date> UserDefaults::dateForKey(std::string_view key) const {
    auto value = objectForKey(key);
    return value ? value->dateValue() : std::nullopt;
}

// A missing key reads as false here and as 0 in the two methods below; conversion from other types
// is left to the value.
bool UserDefaults::boolForKey(std::string_view key) const {
    auto value = objectForKey(key);
    return value && value->coercedBool();
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    auto value = objectForKey(key);
    return value ? value->coercedInteger() : 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    auto value = objectForKey(key);
    return value ? value->coercedDouble() : 0;
}

bool UserDefaults::set(const Value& value, std::string_view forKey) { return store_->file->set(forKey, value); }

bool UserDefaults::removeObject(std::string_view forKey) { return store_->file->set(forKey, std::nullopt); }

bool UserDefaults::synchronize() { return store_->file->synchronize(); }

void UserDefaults::registerDefaults(const Dictionary& defaults) { store_->registerDefaults(defaults); }

UserDefaults::Dictionary UserDefaults::dictionaryRepresentation() const {
    Dictionary merged;
    {
        std::lock_guard lock(store_->mutex);
        merged = store_->registered;
    }
    // The domain's values go in second so that they replace registered ones with the same key.
    // snapshot() returns a copy, so moving out of it leaves the stored values intact.
    for (auto& [key, value] : store_->file->snapshot()) merged.insert_or_assign(key, std::move(value));
    return merged;
}

// The handler hears later changes, not the current value. The returned object must be kept:
// destroying it ends the observation.
DefaultsObservation UserDefaults::observe(std::string_view key, ChangeHandler handler) {
    auto observer = std::make_shared<Observer>();
    observer->key = std::string(key);
    observer->handler = std::move(handler);
    observer->store = store_;
    {
        std::lock_guard lock(store_->mutex);
        store_->observers[observer->key].push_back(observer);
    }
    return DefaultsObservation(observer);
}

std::optional<UserDefaults::Dictionary> UserDefaults::persistentDomain(std::string_view forName) {
    if (!isValidDomainName(forName)) return std::nullopt;
    std::optional<Dictionary> contents;
    // Goes through synchronize() to get the file's current state, which also writes what is
    // pending and tells open stores of the domain what changed. An existing file that can't be
    // read gives an empty dictionary, not nothing, if no change is pending.
    domainFile(forName)->synchronize(&contents);
    return contents;
}

bool UserDefaults::setPersistentDomain(const Dictionary& domain, std::string_view forName) {
    if (!isValidDomainName(forName)) return false;
    // Acts on the shared DomainFile, so stores already open on this domain see the new contents
    // and their observers are told.
    return domainFile(forName)->replace(domain);
}

bool UserDefaults::removePersistentDomain(std::string_view forName) {
    if (!isValidDomainName(forName)) return false;
    return domainFile(forName)->remove();
}

}  // namespace kelvory
