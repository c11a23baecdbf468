// Writes the deterministic benchmark inputs: a CSV with quoted fields (some holding commas,
// a few holding line feeds), a CSV where a third of the rows hold a note quoted over several
// lines, a plain log and a JSON-lines log.
//   gen_data csv|quoted-lines-csv|plain-log|json-log PATH BYTES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Generates text inputs record by record from one seeded pseudo-random generator. main opens the
// output, seeds the Rng and hands both to the writer chosen by kind; each writer appends records
// to a string that flush_when_full empties into the file. Every random choice draws from that same
// Rng, so adding, removing or moving a draw changes everything generated after it. The requested
// size is a lower bound, because writers compare it only with the bytes already flushed.
struct Rng {
    // Must not be zero: shifts and xors of zero give zero, so next would return 0 forever.
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Returns 0 to n - 1; n must not be zero.
    uint64_t below(uint64_t n) { return next() % n; }
};

constexpr std::string_view CITIES[] = {"Paris",  "Lyon",       "Marseille",   "Toulouse", "Nice",
                                       "Nantes", "Strasbourg", "Montpellier", "Bordeaux", "Lille",
                                       "Rennes", "Reims",      "Le Havre",    "Dijon"};
constexpr std::string_view WORDS[] = {
    "alpha",   "bravo", "charlie", "delta", "echo",     "foxtrot", "golf", "hotel",  "india",
    "juliett", "kilo",  "lima",    "mike",  "november", "oscar",   "papa", "quebec", "romeo"};
// Repeated entries act as weights: of ten equally likely slots INFO holds five, DEBUG two, and
// TRACE, WARN and ERROR one each.
constexpr std::string_view LEVELS[] = {"TRACE", "DEBUG", "INFO", "INFO",  "INFO",
                                       "INFO",  "INFO",  "WARN", "ERROR", "DEBUG"};

// Writes 19 characters and a terminating zero; out must have room for the 32 bytes given to
// snprintf. Days stop at 28 so that the date exists in every month.
void date_time(Rng& rng, char* out, bool iso_t) {
    std::snprintf(out, 32, "2024-%02d-%02d%c%02d:%02d:%02d", int(1 + rng.below(12)),
                  int(1 + rng.below(28)), iso_t ? 'T' : ' ', int(rng.below(24)), int(rng.below(60)),
                  int(rng.below(60)));
}

void append_comment(Rng& rng, std::string& line) {
    const uint64_t roll = rng.below(1000);
    const std::string_view a = WORDS[rng.below(std::size(WORDS))];
    const std::string_view b = WORDS[rng.below(std::size(WORDS))];
    if (roll == 0) {  // 0.1 %: a quoted line feed
        line += '"';
        line += a;
        line += "\nsuite ";
        line += b;
        line += '"';
    } else if (roll < 10) {  // ~1 %: a quoted comma and a doubled quote
        line += '"';
        line += a;
        line += ", ";
        line += b;
        // The last three quotes are a doubled quote and the closing one: "alpha, bravo ""ok"""
        // reads back as alpha, bravo "ok".
        line += " \"\"ok\"\"\"";
    } else {
        // This branch needs no quoting, as no entry of WORDS holds a comma, a quote or a line
        // feed.
        line += a;
        line += ' ';
        line += b;
        line += ' ';
        line += WORDS[rng.below(std::size(WORDS))];
    }
}

// Writes the buffered lines out once they pass 1 MiB.
void flush_when_full(std::FILE* out, std::string& lines, uint64_t& written) {
    if (lines.size() <= (1 << 20))
        return;
    std::fwrite(lines.data(), 1, lines.size(), out);
    // written grows only here, in steps of just over 1 MiB, and it is what ends the writers'
    // loops.
    written += lines.size();
    lines.clear();
}

int write_csv(std::FILE* out, uint64_t bytes, Rng& rng) {
    std::string line = "id,name,email,city,amount,date,active,comment\n";
    uint64_t written = 0;
    char buf[64];
    // For 3 000 000 bytes, two flushes give a little over 2 097 152, so the loop goes on until a
    // third passes 3 145 728.
    for (uint64_t id = 0; written < bytes; ++id) {
        line += std::to_string(id);
        line += ',';
        line += WORDS[rng.below(std::size(WORDS))];
        line += '_';
        line += std::to_string(rng.below(100000));
        line += ',';
        line += WORDS[rng.below(std::size(WORDS))];
        line += '.';
        line += WORDS[rng.below(std::size(WORDS))];
        line += "@exemple.fr,";
        line += CITIES[rng.below(std::size(CITIES))];
        // The draw is in hundredths: 1234567 becomes 12345.67. The format brings the commas on
        // both sides of the field.
        std::snprintf(buf, sizeof buf, ",%.2f,", static_cast<double>(rng.below(10000000)) / 100);
        line += buf;
        // buf can be reused because the amount has already been copied into line.
        date_time(rng, buf, false);
        line += buf;
        line += rng.below(2) ? ",true," : ",false,";
        append_comment(rng, line);
        line += '\n';
        flush_when_full(out, line, written);
    }
    // The loop ends right after a flush, so text is left here only when bytes is 0: the header
    // alone.
    std::fwrite(line.data(), 1, line.size(), out);
    return 0;
}

// Short rows, a third of them with a note over two or three lines holding doubled quotes, as in
// exports of comments or addresses: chunk edges often fall inside a quoted field.
int write_quoted_lines_csv(std::FILE* out, uint64_t bytes, Rng& rng) {
    std::string line = "id,city,amount,note\n";
    uint64_t written = 0;
    char buf[32];
    for (uint64_t id = 0; written < bytes; ++id) {
        line += std::to_string(id);
        line += ',';
        line += CITIES[rng.below(std::size(CITIES))];
        std::snprintf(buf, sizeof buf, ",%.2f,", static_cast<double>(rng.below(100000)) / 100);
        line += buf;
        const std::string_view a = WORDS[rng.below(std::size(WORDS))];
        const std::string_view b = WORDS[rng.below(std::size(WORDS))];
        // One row in three takes the quoted form, and half of those get a third line below.
        if (rng.below(3) == 0) {
            line += '"';
            line += a;
            // Inside the quotes the line feed is data and "" stands for one quote: alpha and bravo
            // give a note of alpha, a line feed, then "bravo" with its quotes.
            line += "\n\"\"";
            line += b;
            line += "\"\"";
            if (rng.below(2) == 0) {
                // This comma lies inside the quoted field, so it does not start a new column.
                line += ",\n";
                line += WORDS[rng.below(std::size(WORDS))];
            }
            line += '"';
        } else {
            line += a;
            line += ' ';
            line += b;
        }
        line += '\n';
        flush_when_full(out, line, written);
    }
    std::fwrite(line.data(), 1, line.size(), out);
    return 0;
}

// Writes one record per line in either form. The inserted words and levels hold no quote or
// backslash, so the JSON needs no escaping.
int write_log(std::FILE* out, uint64_t bytes, Rng& rng, bool json) {
    std::string line;
    uint64_t written = 0;
    char ts[32];
    for (uint64_t n = 0; written < bytes; ++n) {
        // These draws are shared by both forms, but the plain one also draws a worker number, so
        // the two logs differ in content from the second record on.
        date_time(rng, ts, true);
        const std::string_view level = LEVELS[rng.below(std::size(LEVELS))];
        const std::string_view a = WORDS[rng.below(std::size(WORDS))];
        const std::string_view b = WORDS[rng.below(std::size(WORDS))];
        if (json) {
            line += "{\"ts\":\"";
            line += ts;
            line += "Z\",\"level\":\"";
            line += level;
            line += "\",\"msg\":\"request ";
            line += a;
            line += " done\",\"user\":\"";
            line += b;
            line += "\",\"ms\":";
            line += std::to_string(rng.below(5000));
            line += ",\"n\":";
            line += std::to_string(n);
            line += "}\n";
        } else {
            line += ts;
            line += ' ';
            line += level;
            line += " [worker-";
            line += std::to_string(rng.below(32));
            line += "] request ";
            line += a;
            line += " handled for ";
            line += b;
            line += " in ";
            line += std::to_string(rng.below(5000));
            line += " ms\n";
        }
        flush_when_full(out, line, written);
    }
    std::fwrite(line.data(), 1, line.size(), out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: gen_data csv|quoted-lines-csv|plain-log|json-log PATH BYTES\n");
        return 2;
    }
    const std::string_view kind = argv[1];
    // Text that is not a number gives 0, which the writers take as no records at all.
    const uint64_t bytes = std::strtoull(argv[3], nullptr, 10);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    Rng rng{0x9E3779B97F4A7C15ull};
    // Stays 2, the same code as for wrong usage, when kind matches none of the names below.
    int rc = 2;
    if (kind == "csv")
        rc = write_csv(out, bytes, rng);
    if (kind == "quoted-lines-csv")
        rc = write_quoted_lines_csv(out, bytes, rng);
    if (kind == "plain-log")
        rc = write_log(out, bytes, rng, false);
    if (kind == "json-log")
        rc = write_log(out, bytes, rng, true);
    // Closing flushes what stdio still buffers, so a full disk may show only here; that failure
    // replaces the writer's result.
    if (std::fclose(out) != 0)
        rc = 1;
    return rc;
}
