#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/DefaultsValue.hpp"

namespace kelvory {

namespace defaults_detail {
struct Observer;
class DomainFile;
class Store;
}  // namespace defaults_detail

// Ends an observation when it goes away (or on invalidate()). A handler that is running
// on another thread at that moment may still finish.
class DefaultsObservation {
public:
    DefaultsObservation() = default;
    explicit DefaultsObservation(std::shared_ptr<defaults_detail::Observer> observer);
    DefaultsObservation(DefaultsObservation&&) noexcept = default;
    DefaultsObservation& operator=(DefaultsObservation&& other) noexcept;
    DefaultsObservation(const DefaultsObservation&) = delete;
    DefaultsObservation& operator=(const DefaultsObservation&) = delete;
    ~DefaultsObservation();
    void invalidate();

private:
    std::shared_ptr<defaults_detail::Observer> observer_;
};

// A user-defaults store: one persistent domain (a preferences file,
// $HOME/Library/Preferences/<domain>.json) over a registration domain that is never
// written. Safe to use from any thread and from several processes at once:
// - Every change is written at once as a locked read-modify-write of just the keys that
//   changed, replaced atomically, so processes writing different keys lose nothing.
//   synchronize() re-reads the file, retries writes that failed and makes them durable.
// - Instances for the same domain in one process share their cache: a write through one
//   is seen and observed through the other at once; another process's writes are seen at
//   the next write or synchronize().
// - A preferences file is read value by value: a value that can't be read is left out and
//   the others kept. A file that can't be read at all (or isn't a regular file) counts as
//   empty. Before a file that held something unread is replaced, the original is kept aside
//   as "<domain>.json.corrupt". Both are told to the problem reporter.
// - Reads are typed: stringForKey gives only Strings (never a number's or a Bool's text),
//   dataForKey only Data and so on. boolForKey, integerForKey and doubleForKey read numbers
//   and numeric strings leniently, as the platform does (see DefaultsValue::coercedBool).
class UserDefaults {
public:
    using Value = DefaultsValue;
    using Dictionary = DefaultsValue::Dictionary;
    using Array = DefaultsValue::Array;
    using Data = DefaultsValue::Data;
    // Old and new effective value; none is an absent key.
    using ChangeHandler = std::function<void(const std::optional<Value>& oldValue, const std::optional<Value>& newValue)>;

    static constexpr std::string_view applicationDomain = "com.pomerind.kelvory";

    // The process's own store: the domain set by setStandardDomain, else the application's.
    static UserDefaults& standard();
    // Chooses the standard domain (for other executables and tests) and starts a fresh
    // standard store under the current HOME. Stores handed out before stay valid.
    static void setStandardDomain(std::string domain);

    // The store of a named domain (another application's too); none for a name that is
    // not a domain (empty, ".", "..", containing "/" or a NUL).
    static std::unique_ptr<UserDefaults> withSuiteName(std::string_view domain);
    // A store kept in memory only, for tests of code that takes a store.
    static std::unique_ptr<UserDefaults> inMemory();
    static bool isValidDomainName(std::string_view domain);

    // Where lines about preferences files that can't be fully read go (a value left out, a
    // file kept aside), from any thread. Lines from before the first reporter (at most 64)
    // are handed to it when it is set. An empty reporter holds them again. A reporter must not
    // use user defaults itself: it may be called while a domain's file is being read.
    using ProblemReporter = std::function<void(const std::string& line)>;
    static void setProblemReporter(ProblemReporter reporter);

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;
    ~UserDefaults();

    const std::string& domainName() const;
    // The preferences file of a domain under the current HOME.
    static std::string pathForDomain(std::string_view domain);

    // Reads (the persistent domain first, then the registered defaults).
    std::optional<Value> objectForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<Data> dataForKey(std::string_view key) const;
    std::optional<Array> arrayForKey(std::string_view key) const;
    std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
    std::optional<Value::Date> dateForKey(std::string_view key) const;
    bool boolForKey(std::string_view key) const;             // false when absent
    std::int64_t integerForKey(std::string_view key) const;  // 0 when absent
    double doubleForKey(std::string_view key) const;         // 0 when absent

    // Writes to the persistent domain. Returns whether the file was written; on a
    // failure the value stays in this process and the write is retried by the next
    // write or synchronize().
    bool set(const Value& value, std::string_view forKey);
    bool removeObject(std::string_view forKey);

    // Re-reads the domain's file (observers hear of other processes' changes), retries
    // pending writes and syncs them to the disk. False when something could not be written.
    bool synchronize();

    // A lower layer for keys the domain doesn't hold; merged into earlier registrations.
    void registerDefaults(const Dictionary& defaults);
    // Every key this store answers for: registered defaults overlaid by the domain.
    Dictionary dictionaryRepresentation() const;

    // Calls the handler after each real change of the key's effective value, from the
    // thread that made or found the change, with no lock held.
    [[nodiscard]] DefaultsObservation observe(std::string_view key, ChangeHandler handler);

    // Whole domains by name, fresh from their files. persistentDomain gives none for a
    // domain without a file (or an invalid name).
    static std::optional<Dictionary> persistentDomain(std::string_view forName);
    static bool setPersistentDomain(const Dictionary& domain, std::string_view forName);
    static bool removePersistentDomain(std::string_view forName);

private:
    explicit UserDefaults(std::shared_ptr<defaults_detail::Store> store);
    std::shared_ptr<defaults_detail::Store> store_;
};

}  // namespace kelvory
