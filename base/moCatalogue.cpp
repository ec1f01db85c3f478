/*
 * Loads a binary message catalogue into memory and answers lookups straight from its bytes. load()
 * hands the file to fromBytes(), whose call to index() checks the header and every table entry
 * once; the lookups after that read without further checks and depend on it. entry() finds a
 * message by binary search, and find() and findPlural() pick the text out of what it returns. The
 * catalogue's plural expression is parsed once into a tree of nodes, which is evaluated for each
 * number asked about. The views handed out point into the catalogue's own bytes and must not
 * outlive them.
 */
#include "moCatalogue.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace virudi {

// An expression as a tree: a number, `n`, or an operator over one, two or three of them.
struct PluralRule::Node {
    enum class Kind { number, n, unary, binary, choice };
    Kind kind = Kind::number;
    char op = 0;  // '!', or the binary operator's first character ('=' for ==, 'l' for <=)
    unsigned long value = 0;
    // Unary uses a; binary uses a and b; choice reads as a ? b : c. The nodes are const once
    // built, so copies of a PluralRule can share one tree.
    std::shared_ptr<const Node> a, b, c;

    // Evaluates in unsigned long as C would, so 0 - 1 wraps to the largest value, and comparisons
    // give 1 or 0. `ok` is only ever cleared here: the caller sets it to true first, and must
    // ignore the result if it comes back false.
    unsigned long eval(unsigned long n, bool& ok) const {
        switch (kind) {
            case Kind::number:
                return value;
            case Kind::n:
                return n;
            case Kind::unary:
                return a->eval(n, ok) == 0 ? 1 : 0;
            case Kind::choice:
                // Only the branch chosen is evaluated, so a division by zero in the other does no
                // harm: "n ? 10 / n : 0" gives 0 for n = 0 and leaves ok true.
                return a->eval(n, ok) != 0 ? b->eval(n, ok) : c->eval(n, ok);
            case Kind::binary:
                break;
        }
        const unsigned long x = a->eval(n, ok);
        // && and || are handled before the right side is evaluated, to stop early as C does. "n !=
        // 0 && 10 % n == 0" must give 0 for n = 0 without reaching the remainder.
        if (op == '&') {
            return x != 0 && b->eval(n, ok) != 0 ? 1 : 0;
        }
        if (op == '|') {
            return x != 0 || b->eval(n, ok) != 0 ? 1 : 0;
        }
        const unsigned long y = b->eval(n, ok);
        switch (op) {
            case '=':
                return x == y ? 1 : 0;
            case '!':
                return x != y ? 1 : 0;
            case '<':
                return x < y ? 1 : 0;
            case '>':
                return x > y ? 1 : 0;
            case 'l':
                return x <= y ? 1 : 0;
            case 'g':
                return x >= y ? 1 : 0;
            case '+':
                return x + y;
            case '-':
                return x - y;
            case '*':
                return x * y;
            case '/':
            case '%':
                // Dividing by zero would be undefined behaviour. The 0 returned only lets the
                // evaluation finish; the cleared ok is what formOf() acts on.
                if (y == 0) {
                    ok = false;
                    return 0;
                }
                return op == '/' ? x / y : x % y;
            default:
                return 0;
        }
    }
};

namespace {

using NodePtr = std::shared_ptr<const PluralRule::Node>;

// Recursive descent over C's precedence: ?: below ||, &&, == !=, < > <= >=, + -, * / %, !.
class RuleParser {
  public:
    explicit RuleParser(std::string_view text) : text_(text) {}

    // The expression must reach the end of the text or a ';', and what follows the ';' is ignored.
    // "n != 1;" is accepted, while "n 1" is refused because the 1 is left over.
    NodePtr whole() {
        NodePtr e = choice();
        skipSpaces();
        return at_ == text_.size() || text_[at_] == ';' ? e : nullptr;
    }

  private:
    using Node = PluralRule::Node;

    void skipSpaces() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    // Moves past the token only when all of it matches, though spaces before it are skipped either
    // way. at_ never passes the end of the text, so substr() cannot throw.
    bool take(std::string_view token) {
        skipSpaces();
        if (text_.substr(at_, token.size()) != token) {
            return false;
        }
        // "<" is not "<=", "!" is not "!=", "|" alone and "&" alone are nothing.
        at_ += token.size();
        return true;
    }
    static NodePtr made(Node::Kind kind, char op, NodePtr a, NodePtr b = nullptr,
                        NodePtr c = nullptr) {
        // A missing operand makes the whole node null. A syntax error deep in the text so travels
        // up to whole() without each caller checking what it parsed.
        if (!a || (kind != Node::Kind::unary && !b) || (kind == Node::Kind::choice && !c)) {
            return nullptr;
        }
        auto node = std::make_shared<Node>();
        node->kind = kind;
        node->op = op;
        node->a = std::move(a);
        node->b = std::move(b);
        node->c = std::move(c);
        return node;
    }

    NodePtr choice() {
        NodePtr condition = either();
        if (!condition || !take("?")) {
            return condition;
        }
        // Both branches are parsed by choice() itself, which groups chains to the right: "n == 1 ?
        // 0 : n == 2 ? 1 : 2" gives 1 for n = 2. A null `yes` is caught by made().
        NodePtr yes = choice();
        if (!take(":")) {
            return nullptr;
        }
        return made(Node::Kind::choice, '?', condition, yes, choice());
    }
    NodePtr either() {
        NodePtr e = both();
        while (e && take("||")) {
            e = made(Node::Kind::binary, '|', e, both());
        }
        return e;
    }
    NodePtr both() {
        NodePtr e = equality();
        while (e && take("&&")) {
            e = made(Node::Kind::binary, '&', e, equality());
        }
        return e;
    }
    NodePtr equality() {
        NodePtr e = relation();
        while (e) {
            if (take("==")) {
                e = made(Node::Kind::binary, '=', e, relation());
            } else if (take("!=")) {
                e = made(Node::Kind::binary, '!', e, relation());
            } else {
                break;
            }
        }
        return e;
    }
    NodePtr relation() {
        NodePtr e = sum();
        while (e) {
            // The longer tokens are tried first: take("<") would also match the start of "<=" and
            // leave a "=" that no operand can begin with.
            if (take("<=")) {
                e = made(Node::Kind::binary, 'l', e, sum());
            } else if (take(">=")) {
                e = made(Node::Kind::binary, 'g', e, sum());
            } else if (take("<")) {
                e = made(Node::Kind::binary, '<', e, sum());
            } else if (take(">")) {
                e = made(Node::Kind::binary, '>', e, sum());
            } else {
                break;
            }
        }
        return e;
    }
    NodePtr sum() {
        NodePtr e = product();
        // Looping, rather than recursing on the right side, groups to the left: "n - 2 - 1" is (n
        // - 2) - 1, which is 2 for n = 5 and not 4. The other binary levels work alike.
        while (e) {
            if (take("+")) {
                e = made(Node::Kind::binary, '+', e, product());
            } else if (take("-")) {
                e = made(Node::Kind::binary, '-', e, product());
            } else {
                break;
            }
        }
        return e;
    }
    NodePtr product() {
        NodePtr e = negation();
        while (e) {
            if (take("*")) {
                e = made(Node::Kind::binary, '*', e, negation());
            } else if (take("/")) {
                e = made(Node::Kind::binary, '/', e, negation());
            } else if (take("%")) {
                e = made(Node::Kind::binary, '%', e, negation());
            } else {
                break;
            }
        }
        return e;
    }
    NodePtr negation() {
        skipSpaces();
        // Spaces are skipped first because this test looks at the text directly. The operator
        // binds tighter than any binary one, so "!n == 0" means (!n) == 0, and "!!n" turns 5 into
        // 1.
        if (text_.substr(at_, 2) != "!=" && take("!")) {
            return made(Node::Kind::unary, '!', negation());
        }
        return atom();
    }
    NodePtr atom() {
        skipSpaces();
        if (take("(")) {
            // Parentheses start again at the lowest precedence, so any expression may stand inside
            // them.
            NodePtr e = choice();
            return take(")") ? e : nullptr;
        }
        if (take("n")) {
            auto node = std::make_shared<Node>();
            node->kind = Node::Kind::n;
            return node;
        }
        if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            auto node = std::make_shared<Node>();
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                // The digits are read as decimal, even after a leading zero, and a number too
                // large for unsigned long wraps. The node's kind is already `number` by default.
                node->value = node->value * 10 + static_cast<unsigned long>(text_[at_++] - '0');
            }
            return node;
        }
        // No operand starts here. This also refuses an empty expression.
        return nullptr;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<PluralRule> PluralRule::parse(std::string_view expression) {
    NodePtr root = RuleParser(expression).whole();
    // A rule returned from here has a root, which formOf() follows without checking.
    if (!root) {
        return std::nullopt;
    }
    PluralRule rule;
    rule.root_ = std::move(root);
    return rule;
}

unsigned long PluralRule::formOf(unsigned long n) const {
    bool ok = true;
    // The result may exceed the number of forms the catalogue has; findPlural() checks that.
    const unsigned long form = root_->eval(n, ok);
    return ok ? form : 0;
}

std::optional<MoCatalogue> MoCatalogue::load(const std::string& path) {
    // Binary mode matters on Windows, where text mode would alter line ends and shift the offsets
    // the tables give.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::string bytes;
    char block[1 << 16];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) {
        bytes.append(block, n);
    }
    // fread() returns 0 both at the end and on an error, so the stream is asked which it was,
    // while it is still open.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);  // read only: nothing a close could lose
    if (failed) {
        return std::nullopt;
    }
    return fromBytes(std::move(bytes));
}

std::optional<MoCatalogue> MoCatalogue::fromBytes(std::string bytes) {
    MoCatalogue catalogue;
    catalogue.bytes_ = std::move(bytes);
    if (!catalogue.index()) {
        return std::nullopt;
    }
    return catalogue;
}

std::uint32_t MoCatalogue::word(std::size_t at) const noexcept {
    std::uint32_t w = 0;
    // Copied rather than read through a pointer, since `at` need not be aligned. The caller makes
    // sure that four bytes are there.
    std::memcpy(&w, bytes_.data() + at, 4);
    if (swapped_) {
        // Reverses the four bytes: 0x01000000 becomes 1.
        w = (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
    }
    return w;
}

bool MoCatalogue::index() {
    // The header: magic, revision, count, where the originals' and the translations' tables
    // begin (each entry a length and an offset), then the hash table, which is not needed.
    if (bytes_.size() < 28) {
        return false;
    }
    std::uint32_t magic = 0;
    std::memcpy(&magic, bytes_.data(), 4);
    if (magic == 0xde120495u) {
        // Must be settled before the first word(), which swaps according to it.
        swapped_ = true;
    } else if (magic != 0x950412deu) {
        return false;
    }
    if ((word(4) >> 16) > 1) {  // a major revision this reader does not know
        return false;
    }
    count_ = word(8);
    originals_ = word(12);
    translations_ = word(16);
    // Worked out in 64 bits: a count of 0x20000000 needs 2^32 bytes of table, which would wrap to
    // 0 in 32 bits and pass the check below.
    const std::uint64_t tableBytes = std::uint64_t{count_} * 8;
    if (originals_ + tableBytes > bytes_.size() || translations_ + tableBytes > bytes_.size()) {
        return false;
    }
    for (std::uint32_t k = 0; k < count_; ++k) {
        for (const std::uint32_t table : {originals_, translations_}) {
            const std::uint64_t length = word(table + std::size_t{k} * 8);
            const std::uint64_t offset = word(table + std::size_t{k} * 8 + 4);
            // The closing NUL must lie inside the file too: in 100 bytes, offset 90 with length 9
            // passes and length 10 does not. entry() depends on that NUL to end the originals it
            // reads as C strings.
            if (offset + length >= bytes_.size() || bytes_[offset + length] != '\0') {
                return false;
            }
        }
    }
    // The header is the translation of the empty message: its Plural-Forms line.
    if (const auto header = entry("")) {
        const std::size_t at = header->find("Plural-Forms:");
        if (at != std::string_view::npos) {
            std::string_view forms = header->substr(at);
            // Cut at the line's end, so that the searches below cannot match in a later header
            // line.
            forms = forms.substr(0, forms.find('\n'));
            const std::size_t count = forms.find("nplurals=");
            const std::size_t plural =
                forms.find("plural=", count == std::string_view::npos ? 0 : count + 9);
            if (count != std::string_view::npos) {
                // The copy gives strtoul() a NUL to stop at; for "nplurals=3; plural=..." it stops
                // at the ';' and gives 3.
                plurals_ = std::strtoul(std::string(forms.substr(count + 9)).c_str(), nullptr, 10);
            }
            if (plural != std::string_view::npos) {
                rule_ = PluralRule::parse(forms.substr(plural + 7));
            }
            // Count and rule are dropped together, so an unusable one never meets a valid other.
            // findPlural() then picks form 0 for n = 1 and form 1 otherwise.
            if (plurals_ == 0 || !rule_) {
                plurals_ = 2;
                rule_.reset();
            }
        }
    }
    return true;
}

std::optional<std::string_view> MoCatalogue::entry(std::string_view message) const {
    // The originals are sorted by their bytes up to the first NUL (a plural's singular).
    std::uint32_t low = 0;
    std::uint32_t high = count_;
    // The message, if present, is in [low, high). compare() orders chars as unsigned bytes, so
    // UTF-8 bytes above 0x7F come after ASCII.
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        const std::size_t offset = word(originals_ + std::size_t{mid} * 8 + 4);
        const std::string_view original(bytes_.data() + offset);  // up to its first NUL
        const int order = original.compare(message);
        if (order == 0) {
            // The length comes from the table, not from the first NUL, so a plural's translation
            // is returned with all its forms.
            const std::size_t length = word(translations_ + std::size_t{mid} * 8);
            const std::size_t at = word(translations_ + std::size_t{mid} * 8 + 4);
            return std::string_view(bytes_.data() + at, length);
        }
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> MoCatalogue::messages() const {
    std::vector<std::string_view> all;
    for (std::uint32_t k = 0; k < count_; ++k) {
        const std::string_view original(bytes_.data() + word(originals_ + std::size_t{k} * 8 + 4),
                                        word(originals_ + std::size_t{k} * 8));
        if (!original.empty()) {
            all.push_back(original);
        }
    }
    return all;
}

std::optional<std::string_view> MoCatalogue::find(std::string_view message) const {
    if (message.empty()) {
        return std::nullopt;  // the header, no message
    }
    const auto translation = entry(message);
    if (!translation || translation->empty()) {
        return std::nullopt;
    }
    // For a message with plurals this leaves the first form.
    return translation->substr(0, translation->find('\0'));
}

std::optional<std::string_view> MoCatalogue::findPlural(std::string_view one,
                                                        unsigned long n) const {
    const auto translation = entry(one);
    if (!translation || translation->empty()) {
        return std::nullopt;
    }
    // The forms one after the other, each ended by a NUL (the last by the string's end).
    unsigned long form = rule_ ? rule_->formOf(n) : (n != 1 ? 1 : 0);
    // A form the header's count does not allow becomes the first: with 3 forms, a result of 3
    // turns into 0.
    if (form >= plurals_) {
        form = 0;
    }
    std::string_view forms = *translation;
    // Each pass drops one form and its NUL: from "a\0b\0c", form 2 leaves "c". A translation with
    // fewer forms than asked for gives nothing.
    for (unsigned long k = 0; k < form; ++k) {
        const std::size_t end = forms.find('\0');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        forms.remove_prefix(end + 1);
    }
    const std::string_view chosen = forms.substr(0, forms.find('\0'));
    // An empty form counts as not translated, even when the message's other forms are filled in.
    return chosen.empty() ? std::nullopt : std::optional<std::string_view>(chosen);
}

}  // namespace virudi
