/*
 * Turns the text of a code requirement, a boolean expression over anchors, identifiers and
 * certificate fields, into a tree, and evaluates that tree against the facts known about one piece
 * of code. Text passes through a tokenizer and then a recursive-descent parser; checks only read
 * the finished tree, so nothing is parsed again. Malformed text gives errSecCSReqInvalid, while
 * recognised clauses that cannot be evaluated here give errSecCSReqUnsupported. Developer code
 * meets the generic anchor through its path, owner and mode, judged by the functions at the end.
 */
#include "platform/security/SecRequirement.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <system_error>
#include <vector>

namespace kelvory {

// One node of the parsed tree; kind decides which of the other fields carry meaning. Children are
// held as const, so a subtree is not altered once it hangs under a parent.
struct SecRequirement::Node {
    enum class Kind { anyOf, allOf, negation, anchorApple, anchorAppleGeneric, identifier, certificateField };
    enum class Slot { leaf, root, index };

    Kind kind = Kind::anchorApple;
    std::shared_ptr<const Node> left, right;  // anyOf, allOf; negation uses left
    std::string value;                        // identifier, or the field's expected value
    Slot slot = Slot::leaf;
    // Read only with Slot::index: 0 is the leaf and 1 the certificate after it. Negative numbers
    // parse but match nothing in certificateField.
    long slotIndex = 0;
    std::string field;  // "subject.OU", "field.1.2.3"
    // Set for the "exists" form; value then stays empty and is not compared.
    bool exists = false;
};

namespace {

using Node = SecRequirement::Node;
using NodePtr = std::shared_ptr<const Node>;

// Limits nesting through parentheses and "!", so parsing cannot run the stack out: 64 nested
// parentheses pass, a 65th fails. Chains of "and" or "or" add no depth here, so only maximumLength
// bounds those.
constexpr int maximumDepth = 64;
constexpr std::size_t maximumLength = 16 * 1024;  // real requirements are a line or two
// Both markers keep the "field." prefix because they are compared with the whole text between the
// brackets.
constexpr std::string_view developerIDIntermediateMarker = "field.1.2.840.113635.100.6.2.6";
constexpr std::string_view developerIDApplicationMarker = "field.1.2.840.113635.100.6.1.13";

struct Token {
    enum class Kind { word, quoted, symbol, end };
    Kind kind = Kind::end;
    std::string text;
};

// Dots and hyphens belong to words, so subject.OU and the slot number -1 each arrive as one token.
// The cast is needed because isalnum is undefined for negative char values.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Splits the text from left to right and fails at the first character that can start no token.
// Quoted and bare words get different kinds, so the parser can tell a quoted "apple" from the
// keyword.
std::expected<std::vector<Token>, OSStatus> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '"') {
            std::string value;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char d = text[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    // A backslash makes the next character literal, which is how a quote gets into
                    // a value. Text that ends right after the backslash leaves the string unclosed
                    // and is refused below.
                    if (i == text.size()) break;
                    d = text[i++];
                }
                value.push_back(d);
            }
            if (!closed) return std::unexpected(errSecCSReqInvalid);
            tokens.push_back({Token::Kind::quoted, std::move(value)});
        } else if (isWordCharacter(c)) {
            std::size_t start = i;
            while (i < text.size() && isWordCharacter(text[i])) ++i;
            tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '!') {
            tokens.push_back({Token::Kind::symbol, std::string(1, c)});
            ++i;
        } else if (c == '=' && i + 1 < text.size() && text[i + 1] == '>') {
            // Tested before the plain "=" so that the pair stays one symbol. No parser rule
            // accepts it, but "designated => ..." thereby gets past the tokenizer and is reported
            // as unsupported because of its first word.
            tokens.push_back({Token::Kind::symbol, "=>"});
            i += 2;
        } else if (c == '=') {
            tokens.push_back({Token::Kind::symbol, "="});
            ++i;
        } else if (c == '<' || c == '>' || c == '~') {
            // Comparisons of the wider grammar.
            std::size_t length = (i + 1 < text.size() && text[i + 1] == '=') ? 2 : 1;
            // Kept as tokens, with "<=" as one symbol, so that the parser can answer unsupported
            // after a certificate field instead of failing here as malformed.
            tokens.push_back({Token::Kind::symbol, std::string(text.substr(i, length))});
            i += length;
        } else {
            return std::unexpected(errSecCSReqInvalid);
        }
    }
    // The closing end token lets the parser look at the current token without a bounds check.
    // Blank text yields this token alone.
    tokens.push_back({Token::Kind::end, {}});
    return tokens;
}

// Words the grammar uses itself, which string() refuses as bare values: identifier apple fails,
// identifier "apple" passes.
bool isReserved(std::string_view word) {
    static constexpr std::array<std::string_view, 9> reserved{"and",  "or",      "anchor", "identifier", "certificate",
                                                              "cert", "exists",  "apple",  "generic"};
    for (auto r : reserved)
        if (word == r) return true;
    return false;
}

// Words that start clauses of the wider grammar this check cannot evaluate.
bool isUnsupportedClause(std::string_view word) {
    static constexpr std::array<std::string_view, 11> words{"info",     "entitlement", "cdhash", "platform",
                                                            "notarized", "legacy",     "always", "never",
                                                            "designated", "host",      "guest"};
    for (auto w : words)
        if (word == w) return true;
    return false;
}

// Recursive descent with one method per level: expression takes "or", conjunction "and", unary "!"
// and parentheses, clause the rest. Hence "!" binds tightest and "or" loosest: !a and b or c
// groups as ((!a) and b) or c. Each level leaves at_ just past what it consumed on success. The
// token list must not be empty and must finish with the end token.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::expected<NodePtr, OSStatus> parseAll() {
        auto root = expression(0);
        if (!root) return root;
        // A complete expression may be followed by leftovers, such as a stray ")"; accepting them
        // would silently drop part of the requirement.
        if (peek().kind != Token::Kind::end) return fail(errSecCSReqInvalid);
        return root;
    }

private:
    const Token& peek() const { return tokens_[at_]; }
    // Stays on the last token instead of stepping past it, so at_ remains a valid index for
    // peek().
    const Token& next() { return tokens_[at_ == tokens_.size() - 1 ? at_ : at_++]; }
    bool isWord(std::string_view w) const { return peek().kind == Token::Kind::word && peek().text == w; }
    bool isSymbol(std::string_view s) const { return peek().kind == Token::Kind::symbol && peek().text == s; }
    static std::unexpected<OSStatus> fail(OSStatus status) { return std::unexpected(status); }

    // Parses operands joined by word and folds them to the left, so a or b or c becomes (a or b)
    // or c. The operand method is the next tighter level; it gets the same depth because a chain
    // does not nest.
    std::expected<NodePtr, OSStatus> binary(int depth, Node::Kind kind, std::string_view word,
                                            std::expected<NodePtr, OSStatus> (Parser::*operand)(int)) {
        auto left = (this->*operand)(depth);
        if (!left) return left;
        while (isWord(word)) {
            next();
            auto right = (this->*operand)(depth);
            if (!right) return right;
            auto node = std::make_shared<Node>();
            node->kind = kind;
            node->left = std::move(*left);
            node->right = std::move(*right);
            left = std::move(node);
        }
        return left;
    }

    std::expected<NodePtr, OSStatus> expression(int depth) {
        if (depth > maximumDepth) return fail(errSecCSReqInvalid);
        return binary(depth, Node::Kind::anyOf, "or", &Parser::conjunction);
    }

    std::expected<NodePtr, OSStatus> conjunction(int depth) {
        return binary(depth, Node::Kind::allOf, "and", &Parser::unary);
    }

    std::expected<NodePtr, OSStatus> unary(int depth) {
        // Checked here as well as in expression, because a run of "!" recurses through this method
        // alone.
        if (depth > maximumDepth) return fail(errSecCSReqInvalid);
        if (isSymbol("!")) {
            next();
            auto operand = unary(depth + 1);
            if (!operand) return operand;
            auto node = std::make_shared<Node>();
            node->kind = Node::Kind::negation;
            node->left = std::move(*operand);
            return node;
        }
        if (isSymbol("(")) {
            next();
            auto inner = expression(depth + 1);
            if (!inner) return inner;
            if (!isSymbol(")")) return fail(errSecCSReqInvalid);
            next();
            return inner;
        }
        return clause();
    }

    std::expected<std::string, OSStatus> string() {
        const Token& t = peek();
        if (t.kind == Token::Kind::quoted || (t.kind == Token::Kind::word && !isReserved(t.text))) {
            return next().text;
        }
        return fail(errSecCSReqInvalid);
    }

    std::expected<NodePtr, OSStatus> clause() {
        auto node = std::make_shared<Node>();
        if (isWord("anchor")) {
            next();
            if (isWord("apple")) {
                next();
                node->kind = Node::Kind::anchorApple;
                if (isWord("generic")) {
                    next();
                    node->kind = Node::Kind::anchorAppleGeneric;
                }
                return node;
            }
            // "anchor trusted", "anchor = H\"...\"" and the like name other trust roots.
            if (peek().kind == Token::Kind::word || isSymbol("=")) return fail(errSecCSReqUnsupported);
            return fail(errSecCSReqInvalid);
        }
        if (isWord("identifier")) {
            next();
            // The "=" is optional, so both spellings give the same node.
            if (isSymbol("=")) next();
            auto value = string();
            if (!value) return std::unexpected(value.error());
            node->kind = Node::Kind::identifier;
            node->value = std::move(*value);
            return node;
        }
        if (isWord("certificate") || isWord("cert")) {
            next();
            return certificate(std::move(node));
        }
        if (peek().kind == Token::Kind::word && isUnsupportedClause(peek().text)) return fail(errSecCSReqUnsupported);
        return fail(errSecCSReqInvalid);
    }

    // Parses what follows "certificate": a slot, a bracketed field, then "exists" or "=" and a
    // value. For leaf[subject.OU] = T the node gets slot leaf, field subject.OU and value T.
    std::expected<NodePtr, OSStatus> certificate(std::shared_ptr<Node> node) {
        node->kind = Node::Kind::certificateField;
        if (peek().kind != Token::Kind::word) return fail(errSecCSReqInvalid);
        std::string slot = next().text;
        if (slot == "leaf") {
            node->slot = Node::Slot::leaf;
        } else if (slot == "root" || slot == "anchor") {
            node->slot = Node::Slot::root;
        } else {
            std::size_t digits = slot.starts_with('-') ? 1 : 0;
            // At most four digits may follow an optional minus, so std::stol below can neither
            // overflow nor lack digits: -1 passes, a lone "-" and 12345 are refused.
            if (slot.size() == digits || slot.size() > digits + 4) return fail(errSecCSReqInvalid);
            for (std::size_t k = digits; k < slot.size(); ++k)
                if (!std::isdigit(static_cast<unsigned char>(slot[k]))) return fail(errSecCSReqInvalid);
            node->slot = Node::Slot::index;
            node->slotIndex = std::stol(slot);
        }
        // "certificate leaf trusted", "certificate root = H\"...\"": hashes and trust settings.
        if (isWord("trusted") || isSymbol("=")) return fail(errSecCSReqUnsupported);
        if (!isSymbol("[")) return fail(errSecCSReqInvalid);
        next();
        if (peek().kind != Token::Kind::word) return fail(errSecCSReqInvalid);
        node->field = next().text;
        if (!isSymbol("]")) return fail(errSecCSReqInvalid);
        next();
        bool known = false;
        if (node->field.starts_with("subject.")) {
            // The prefix is eight characters long, so at least one more must follow. Other subject
            // fields than OU parse too, but evaluate to false.
            known = node->field.size() > 8;
        } else if (node->field.starts_with("field.")) {
            std::string_view oid = std::string_view(node->field).substr(6);
            // What follows the prefix must be a dotted number without empty parts: 1.2.3 passes,
            // while .1, 1. and 1..2 do not.
            known = !oid.empty() && oid.front() != '.' && oid.back() != '.' &&
                    oid.find("..") == std::string_view::npos &&
                    oid.find_first_not_of("0123456789.") == std::string_view::npos;
            if (!known) return fail(errSecCSReqInvalid);
        } else if (node->field.find('.') != std::string::npos) {
            return fail(errSecCSReqUnsupported);  // issuer.*, policy.* and others
        }
        // Reached by a field without any dot and by a bare "subject." with no name after it.
        if (!known) return fail(errSecCSReqInvalid);
        if (isWord("exists")) {
            next();
            node->exists = true;
            return node;
        }
        if (isSymbol("=")) {
            next();
            auto value = string();
            if (!value) return std::unexpected(value.error());
            node->value = std::move(*value);
            return node;
        }
        if (isSymbol("<") || isSymbol(">") || isSymbol("<=") || isSymbol(">=") || isSymbol("~")) {
            return fail(errSecCSReqUnsupported);
        }
        return fail(errSecCSReqInvalid);
    }

    std::vector<Token> tokens_;
    std::size_t at_ = 0;
};

// Answers a certificate clause from the signing identity, by position: the leaf has the
// application marker and subject.OU, index 1 has the intermediate marker, and the team identifier
// is the one value compared. So 0[subject.OU] = T holds for team T. Any other combination is
// false, not an error.
bool certificateField(const Node& node, const CodeFacts& code) {
    // Platform code carries no developer certificates; unsigned code none at all.
    if (!code.identity) return false;
    bool leaf = node.slot == Node::Slot::leaf || (node.slot == Node::Slot::index && node.slotIndex == 0);
    if (node.exists) {
        if (node.field == developerIDApplicationMarker) return leaf;
        if (node.field == developerIDIntermediateMarker) return node.slot == Node::Slot::index && node.slotIndex == 1;
        if (node.field == "subject.OU") return leaf;
        return false;
    }
    if (node.field == "subject.OU") return leaf && code.identity->teamIdentifier == node.value;
    return false;
}

// Whether every way to satisfy the node needs an anchor: platform code, or developer code
// lying where the context trusts it.
bool anchorNeeded(const Node& node) {
    switch (node.kind) {
    // Either side of an "or" can satisfy it alone, so both must need an anchor, while one side is
    // enough for "and". Thus anchor apple or identifier x gives false, and anchor apple and
    // identifier x gives true.
    case Node::Kind::anyOf: return anchorNeeded(*node.left) && anchorNeeded(*node.right);
    case Node::Kind::allOf: return anchorNeeded(*node.left) || anchorNeeded(*node.right);
    case Node::Kind::anchorApple:
    case Node::Kind::anchorAppleGeneric: return true;
    // Code without an anchor can satisfy a negated one, so a negation counts as needing none and
    // its operand is not examined.
    case Node::Kind::negation:
    case Node::Kind::identifier:
    case Node::Kind::certificateField: return false;
    }
    return false;
}

// Walks the tree and stops as soon as the result is settled. The location test, which reads the
// filesystem, therefore runs only when a generic anchor is reached and the code is not platform
// code.
bool evaluate(const Node& node, const CodeFacts& code, const SecCheckContext& context) {
    switch (node.kind) {
    case Node::Kind::anyOf: return evaluate(*node.left, code, context) || evaluate(*node.right, code, context);
    case Node::Kind::allOf: return evaluate(*node.left, code, context) && evaluate(*node.right, code, context);
    // Missing facts make a clause false, so its negation holds: !identifier x is met by code that
    // has no identity at all.
    case Node::Kind::negation: return !evaluate(*node.left, code, context);
    case Node::Kind::anchorApple: return code.isPlatformCode;
    case Node::Kind::anchorAppleGeneric: return code.isPlatformCode || isTrustedDeveloperCode(code, context);
    case Node::Kind::identifier: return code.identity && code.identity->identifier == node.value;
    case Node::Kind::certificateField: return certificateField(node, code);
    }
    return false;
}

// Compares whole components, not characters, so /opt/appdata is not inside /opt/app. Both paths
// must be normalized beforehand, since ".." would be compared like an ordinary name.
bool lexicallyInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // trailing "/"
        if (p == path.end() || *p != *f) return false;
    }
    // Something must remain below the folder; /opt/app does not lie inside /opt/app.
    return p != path.end();
}

}  // namespace

SecRequirement::SecRequirement(std::string text, std::shared_ptr<const Node> root)
    : text_(std::move(text)), root_(std::move(root)) {}

std::expected<SecRequirement, OSStatus> SecRequirement::createWithString(std::string_view text) {
    // Refused before tokenizing, so the limit bounds the tokens copied and the size of the tree
    // too.
    if (text.size() > maximumLength) return std::unexpected(errSecCSReqInvalid);
    auto tokens = tokenize(text);
    if (!tokens) return std::unexpected(tokens.error());
    // Only the end token is there, so the text was empty or blank; a requirement has to state
    // something.
    if (tokens->size() == 1) return std::unexpected(errSecCSReqInvalid);
    auto root = Parser(std::move(*tokens)).parseAll();
    if (!root) return std::unexpected(root.error());
    return SecRequirement(std::string(text), std::move(*root));
}

// Without a tree the answer is false, so an object that holds no requirement accepts no code.
bool SecRequirement::isSatisfiedBy(const CodeFacts& code, const SecCheckContext& context) const {
    return root_ && evaluate(*root_, code, context);
}

bool SecRequirement::needsAnchor() const { return root_ && anchorNeeded(*root_); }

// A good location says nothing about a signature, so an identity is required as well.
bool isTrustedDeveloperCode(const CodeFacts& code, const SecCheckContext& context) {
    return code.identity && isTrustedDeveloperLocation(code, context);
}

// Trusts a location only if every test passes; a missing bundle, a relative path or a filesystem
// error gives false.
bool isTrustedDeveloperLocation(const CodeFacts& code, const SecCheckContext& context) {
    if (!context.checkingBundle || !code.path.is_absolute()) return false;
    // Write permission for group or others rules the file out whoever owns it: mode 0755 passes,
    // 0775 and 0757 do not.
    if ((code.mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    std::error_code error;
    // Resolves symbolic links in the bundle's path and fails if it does not exist. The code's own
    // path is normalized only as text, so it has to name the bundle by its resolved location
    // already to match.
    auto bundle = std::filesystem::canonical(*context.checkingBundle, error);
    if (error) return false;
    if (!lexicallyInside(code.path.lexically_normal(), bundle)) return false;
    if (code.owner == 0 || code.owner == context.checkingUser) return true;
    struct stat info {};
    // The last accepted owner is whoever owns the bundle directory, looked up only when root and
    // the checking user did not match; a failed stat refuses.
    return ::stat(bundle.c_str(), &info) == 0 && code.owner == info.st_uid;
}

}  // namespace kelvory
