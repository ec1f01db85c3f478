// Writes a realistic quiz base, the same for the same seed: Windows-1251 "question|answer"
// lines ending in CR LF, questions of 3-8 words mostly in Cyrillic with some Latin, and about
// 40% of the lines repeating an earlier question, half of those in another letter case.
//
//   genbase LINES [SEED] > BASE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds the base in one pass from one random stream. main makes a vocabulary with makeWords, then
// for each line either repeats a stored question, perhaps recased by upper, or joins vocabulary
// words into a new one, and adds a fresh answer. One Rng is passed by reference through it all, so
// each draw shifts those after it: adding, dropping or reordering a draw changes the output for a
// given seed.
struct Rng {  // splitmix64: small, fast, the same everywhere
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // `n` must not be 0, as the remainder would divide by it; the result lies in 0..n-1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

unsigned char upper(unsigned char c) {
    // In Windows-1251 the small letters E0..FF lie 32 above their capitals, as in ASCII: FF
    // becomes DF. Capitals, spaces and punctuation pass unchanged.
    if ((c >= 'a' && c <= 'z') || c >= 0xE0) {
        return static_cast<unsigned char>(c - 32);
    }
    return c == 0xB8 ? 0xA8 : c;  // ё
}

std::vector<std::string> makeWords(Rng& rng, std::size_t count) {
    static const char* cyrillicSyllables[] = {
        "\xEA\xE0", "\xEF\xEE", "\xF0\xE0", "\xED\xEE", "\xF1\xF2", "\xE2\xE5", "\xEB\xE8",
        "\xEC\xE0", "\xF2\xFC", "\xE4\xE0", "\xE3\xEE", "\xF0\xEE", "\xE7\xE0", "\xF7\xE5",
        "\xF1\xEA", "\xE1\xF3", "\xE6\xE8", "\xF9\xE0", "\xF5\xEE", "\xB8\xEB", "\xFF",
        "\xE8\xE9", "\xEE\xE2", "\xFB\xE9", "\xE5\xF0", "\xF3\xEC", "\xFE\xF0", "\xFD\xF2"};
    static const char* latinSyllables[] = {"ka", "po", "ra", "no", "st", "ve", "li", "ma",
                                           "th", "er", "in", "qu", "ox", "us", "re", "de"};
    std::vector<std::string> words;
    words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Drawn once per word, so that no word mixes the two alphabets.
        const bool latin = rng.below(10) == 0;
        std::string w;
        const std::size_t syllables = 2 + rng.below(3);
        for (std::size_t s = 0; s < syllables; ++s) {
            w += latin ? latinSyllables[rng.below(std::size(latinSyllables))]
                       : cyrillicSyllables[rng.below(std::size(cyrillicSyllables))];
        }
        words.push_back(w);
    }
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: genbase LINES [SEED] > BASE\n");
        return 2;
    }
    const std::size_t lines = std::strtoull(argv[1], nullptr, 10);
    Rng rng{argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1};
    const std::vector<std::string> words = makeWords(rng, 30000);
    // Holds new questions only, as first written; a recased repeat is not stored, so later repeats
    // start from the original spelling.
    std::vector<std::string> questions;
    std::string out;
    out.reserve(1 << 22);
    std::string q;
    for (std::size_t n = 0; n < lines; ++n) {
        // The emptiness test comes first: the first line is always new, and below(0) is never
        // called.
        if (!questions.empty() && rng.below(100) < 40) {
            q = questions[rng.below(questions.size())];
            if (rng.below(2) == 0) {  // the same question in another letter case
                switch (rng.below(3)) {
                    case 0:
                        for (char& c : q) {
                            c = static_cast<char>(upper(static_cast<unsigned char>(c)));
                        }
                        break;
                    case 1:
                        for (char& c : q) {
                            // One draw per byte, spaces and the question mark included, so the
                            // draws used here depend on the question's length.
                            if (rng.below(4) == 0) {
                                c = static_cast<char>(upper(static_cast<unsigned char>(c)));
                            }
                        }
                        break;
                    default:
                        for (std::size_t i = 0; i < q.size(); ++i) {
                            if (i == 0 || q[i - 1] == ' ') {
                                q[i] = static_cast<char>(upper(static_cast<unsigned char>(q[i])));
                            }
                        }
                }
            }
        } else {
            q.clear();
            const std::size_t count = 3 + rng.below(6);
            for (std::size_t w = 0; w < count; ++w) {
                if (w > 0) {
                    q += ' ';
                }
                q += words[rng.below(words.size())];
            }
            // There is a first byte to raise: a question has at least three words of two syllables
            // or more.
            q[0] = static_cast<char>(upper(static_cast<unsigned char>(q[0])));
            q += '?';
            questions.push_back(q);
        }
        out += q;
        out += '|';
        // The answer is drawn anew for a repeated question too, so such lines match in the
        // question, not necessarily as a whole.
        const std::size_t answerWords = 1 + rng.below(2);
        for (std::size_t w = 0; w < answerWords; ++w) {
            if (w > 0) {
                out += ' ';
            }
            out += words[rng.below(words.size())];
        }
        out += "\r\n";
        // Tested after a whole line, so the buffer may pass 4 MiB by part of a line before it is
        // written.
        if (out.size() >= (1u << 22)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The results of fwrite go unchecked above because the stream's error flag stays set: this one
    // test catches an earlier failed write as well.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
