/*
 * Checks the wording and naming helpers of the servers model against fixed inputs and expected
 * results, together with the list order and the label cache. The tests share listener() and two
 * transport shorthands but no state, so they can run in any order. Only the package name test
 * touches the disk, in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "servers/ServersModel.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory {
namespace {

ServersListener listener(ServersTransport transport, std::uint16_t port, std::string address) {
    return {transport, port, address.find(':') != std::string::npos, address};
}
constexpr auto tcp = ServersTransport::tcp;
constexpr auto udp = ServersTransport::udp;

TEST(ServersModelTest, CommandNamesReachAndTexts) {
    ServersProcess p;
    p.executablePath = "/usr/local/bin/node";
    EXPECT_EQ(p.commandName(), "node");
    p.executablePath = std::nullopt;
    // Login shells put a dash before their name; commandName() drops it.
    p.name = "-zsh";
    EXPECT_EQ(p.commandName(), "zsh");
    // An empty path counts as no path, so the name set above is used again.
    p.executablePath = "";
    EXPECT_EQ(p.commandName(), "zsh");
    // Any 127.x address is loopback, also when mapped into IPv6, while a link-local address such
    // as fe80::1 counts as a specific one.
    for (auto [address, reach] : {std::pair{"127.0.0.5", ServersReach::localhost}, {"::ffff:127.0.0.1", ServersReach::localhost},
                                  {"0.0.0.0", ServersReach::allInterfaces}, {"::", ServersReach::allInterfaces},
                                  {"*", ServersReach::allInterfaces}, {"192.168.1.4", ServersReach::specificAddress},
                                  {"fe80::1", ServersReach::specificAddress}})
        EXPECT_EQ(listener(tcp, 1, address).reach(), reach) << address;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((ServersOrigin{ServersOrigin::Kind::shell, std::nullopt}.text()), "Started from a shell");
    EXPECT_EQ((ServersOrigin{ServersOrigin::Kind::shell, "iTerm2"}.text()), "Started from a shell in iTerm2");
    EXPECT_EQ((ServersOrigin{ServersOrigin::Kind::container, "Docker"}.text()), "Docker container ports");
    EXPECT_EQ((ServersHiddenReason{ServersHiddenReason::Kind::app, "Example"}.text()), "Part of the Example app");
}

// Each control or text direction character becomes one U+FFFD and the rest stays. An escape
// sequence thus loses its ESC and is left as plain text such as "[31m".
TEST(ServersModelTest, NamesFromFilesAndProcessesAreMadeSafeToShow) {
    struct Case {
        std::string name, shown;
    };
    // The bytes c2 85 and c2 9b are the UTF-8 forms of U+0085 and U+009B, so four bytes give two
    // replacements. That literal is split before "2J" because the 2 would otherwise be read as
    // part of the hex escape.
    const Case cases[] = {
        {"my-app", "my-app"},
        {"caf\u00e9 \u2014 \u65e5\u672c", "caf\u00e9 \u2014 \u65e5\u672c"},
        {"\x1b]0;PWNED\x07\x1b[31mx", "\uFFFD]0;PWNED\uFFFD\uFFFD[31mx"},
        {"a\tb\nc\x7f", "a\uFFFDb\uFFFDc\uFFFD"},
        {"\xc2\x85\xc2\x9b" "2J", "\uFFFD\uFFFD2J"},
        {"evil\u202egnp.exe\u2066x\u2069", "evil\uFFFDgnp.exe\uFFFDx\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServersSystem::printableName(c.name), c.shown) << c.name;

    // In this raw string the escapes are still JSON text, so the file holds no control bytes. They
    // appear only when the JSON is decoded, and the name has to be cleaned after that.
    const std::string file = R"({"name": "\u001b]0;PWNED\u0007\u001b[31mshop"})";
    const auto name = ServersSystem::parsePackageName(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    EXPECT_EQ(name, "\uFFFD]0;PWNED\uFFFD\uFFFD[31mshop");
}

// Shown entries come before hidden ones, so "a" is last. Digits in names compare as numbers, which
// puts "server 9" before "server 10", and case doesn't separate "Node" from "node".
TEST(ServersModelTest, ListOrder) {
    auto entry = [](std::string name, bool shown, std::uint16_t port) {
        ServersEntry e;
        e.displayName = std::move(name);
        e.verdict = shown ? ServersVerdict::show({ServersOrigin::Kind::runtime}) : ServersVerdict::hide({});
        e.listeners = {listener(tcp, port, "0.0.0.0")};
        return e;
    };
    std::vector<ServersEntry> entries{entry("a", false, 1), entry("server 10", true, 1), entry("node", true, 9),
                                      entry("server 9", true, 1), entry("Node", true, 3), entry("z", true, 1)};
    ServersEntry::sort(entries);
    std::vector<std::pair<std::string, std::uint16_t>> order;
    for (const auto& e : entries) order.emplace_back(e.displayName, e.listeners[0].port);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint16_t>>{
                         {"Node", 3}, {"node", 9}, {"server 9", 1}, {"server 10", 1}, {"z", 1}, {"a", 1}}));
}

TEST(ServersModelTest, LabelCacheApply) {
    ServersLabelCache cache;
    const ServersProcessIdentity a{10, 1.5, 501}, b{11, 2.5, 501};
    cache.apply({a, b}, {{10, "one"}, {11, "two"}});
    // Looks up `a` again and finds no label: its old label goes, but it stays marked as looked up,
    // so it isn't asked for again. `b` wasn't part of this lookup and keeps its label.
    cache.apply({a}, {});
    EXPECT_FALSE(cache.labels.contains(a));
    EXPECT_EQ(cache.labels.at(b), "two");
    EXPECT_TRUE(cache.looked.contains(a));
    EXPECT_FALSE(cache.hasUnlooked({a, b}));
    EXPECT_TRUE(cache.hasUnlooked({ServersProcessIdentity{12, 0, 501}}));
    EXPECT_FALSE(cache.hasUnlooked({}));
}

TEST(ServersDescriptionsTest, PortsReachAndURLs) {
    // The IPv6 and IPv4 listeners on TCP 8080 merge into one item; UDP on the same port stays
    // apart.
    EXPECT_EQ(ServersSystem::portsText({listener(tcp, 8080, "::"), listener(tcp, 8080, "0.0.0.0"), listener(udp, 8080, "0.0.0.0")}),
              ":8080, :8080 (UDP)");
    // The widest reach is named: all interfaces win over localhost, and so does a specific
    // address.
    EXPECT_EQ(ServersSystem::reachText({listener(tcp, 1, "127.0.0.1"), listener(tcp, 1, "::1")}), "Localhost only");
    EXPECT_EQ(ServersSystem::reachText({listener(tcp, 1, "127.0.0.1"), listener(tcp, 1, "0.0.0.0")}), "All interfaces");
    EXPECT_EQ(ServersSystem::reachText({listener(tcp, 1, "192.168.1.20"), listener(tcp, 1, "127.0.0.1")}), "192.168.1.20");
    // No URL without a TCP listener on that very port: the first has only UDP, the second listens
    // on 80 and not 81.
    EXPECT_EQ(ServersSystem::localURL(80, {listener(udp, 80, "0.0.0.0")}), std::nullopt);
    EXPECT_EQ(ServersSystem::localURL(81, {listener(tcp, 80, "0.0.0.0")}), std::nullopt);
    EXPECT_EQ(ServersSystem::localURL(80, {listener(tcp, 80, "fe80::1")}), "http://[fe80::1]:80");
    EXPECT_EQ(ServersSystem::localURL(80, {listener(tcp, 80, "fe80::1%en0")}), std::nullopt);
    // A loopback listener gives "localhost" even when another address is listed first.
    EXPECT_EQ(ServersSystem::localURL(80, {listener(tcp, 80, "10.0.0.2"), listener(tcp, 80, "::1")}), "http://localhost:80");
    EXPECT_EQ(ServersSystem::tcpPorts({listener(tcp, 9, "::"), listener(udp, 1, "::"), listener(tcp, 3, "::"), listener(tcp, 9, "0.0.0.0")}),
              (std::vector<std::uint16_t>{3, 9}));
    EXPECT_EQ(ServersSystem::listenerReport(listener(tcp, 80, "::1")), "tcp [::1]:80");
    EXPECT_EQ(ServersSystem::listenerReport(listener(udp, 53, "127.0.0.1")), "udp 127.0.0.1:53");
}

TEST(ServersDescriptionsTest, PathsUptimesRuntimesAndFolders) {
    EXPECT_EQ(ServersSystem::homeRelativePath("/Users/ann", "/Users/ann"), "~");
    EXPECT_EQ(ServersSystem::homeRelativePath("/Users/ann/dev/app", "/Users/ann"), "~/dev/app");
    // "/Users/anna" begins with "/Users/ann" but isn't inside it, so the match must end at a
    // folder boundary.
    EXPECT_EQ(ServersSystem::homeRelativePath("/Users/anna/x", "/Users/ann"), "/Users/anna/x");
    // At most two units are shown and a zero second unit is dropped: 3659 s is 1 h 0 min 59 s, so
    // "1h", and 90000 s is 86400 + 3600, so "1d 1h". A start time in the future counts as 0 s.
    for (auto [seconds, text] : {std::pair{59.0, "59s"}, {3600.0, "1h"}, {3659.0, "1h"}, {3660.0, "1h 1m"}, {86400.0, "1d"},
                                 {90000.0, "1d 1h"}, {-5.0, "0s"}, {300.0, "5m"}})
        EXPECT_EQ(ServersSystem::uptimeText(1000.0, 1000.0 + seconds), text) << seconds;
    // Case is ignored and a trailing version is cut off, as in "Python3.12" and "node18". The list
    // type is spelled out because it can't be deduced from pairs that mix strings and nullopt.
    for (auto [command, runtime] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
             {"POSTMASTER", "postgres"}, {"3proxy", std::nullopt}, {"Python3.12", "python"}, {"node18", "node"},
             {"beam.smp", "erlang"}, {"php-fpm", "php-fpm"}, {"php-fpm8.2", "php"}, {"redis-server7", std::nullopt}})
        EXPECT_EQ(ServersSystem::runtimeName(command), runtime) << command;
    EXPECT_EQ(ServersSystem::folderName("/Users/ann", "/Users/ann"), std::nullopt);
    EXPECT_EQ(ServersSystem::folderName("/tmp", "/Users/ann"), std::nullopt);
    EXPECT_EQ(ServersSystem::folderName("/Users/ann/dev/shop/", "/Users/ann"), "shop");
}

TEST(ServersDescriptionsTest, PackageNames) {
    auto parse = [](std::string text) {
        return ServersSystem::parsePackageName(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // The \n is a JSON escape here, so it decodes to a line break, which is trimmed along with the
    // spaces.
    EXPECT_EQ(parse(R"({"name": "  my-app\n"})"), "my-app");
    // A name that is too long is refused, not shortened.
    EXPECT_EQ(parse(R"({"name": ")" + std::string(101, 'a') + "\"}"), std::nullopt);
    EXPECT_EQ(parse(R"({"name": 5})"), std::nullopt);
    EXPECT_EQ(parse(R"(["name"])"), std::nullopt);
    EXPECT_EQ(parse("{\"name\": \"x\xff\"}"), std::nullopt);

    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's folders.
    const fs::path home = fs::temp_directory_path() / ("kelvory-package-" + std::to_string(::getpid()));
    fs::create_directories(home / "code/app");
    fs::create_directories(home / "Documents/app");
    fs::create_directories(home / "code/linked");
    std::ofstream(home / "code/app/package.json") << R"({"name":"shop"})";
    // This file is as well formed as the one above, so the missing name below is due to the folder
    // it lies in.
    std::ofstream(home / "Documents/app/package.json") << R"({"name":"private"})";
    // The link leads to the file that yields "shop" when read directly, so the last check shows
    // that a linked package.json isn't used.
    fs::create_symlink(home / "code/app/package.json", home / "code/linked/package.json");
    EXPECT_EQ(ServersSystem::packageName((home / "code/app").string(), home.string()), "shop");
    EXPECT_EQ(ServersSystem::packageName((home / "Documents/app").string(), home.string()), std::nullopt);
    EXPECT_EQ(ServersSystem::packageName((home / "code/linked").string(), home.string()), std::nullopt);
    // Reached after a failed check too, since EXPECT_EQ lets the test go on.
    fs::remove_all(home);
}

}  // namespace
}  // namespace kelvory
