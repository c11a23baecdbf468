// Log-line parsing per format on one thread, dialect sniffing of a 64 KiB sample, and the log
// filter job over the plain and JSON-lines benchmark logs.
#include <cstring>
#include <random>

#include "bench/bench_util.h"
#include "engine/dialect.h"
#include "engine/logs.h"

using namespace ostrany;

namespace {

constexpr const char* WORDS[] = {"alpha", "bravo", "charlie", "delta", "echo", "kilo", "lima"};
// INFO stands twice, so about two lines in six carry it and each other level about one in six.
constexpr const char* LEVELS[] = {"TRACE", "DEBUG", "INFO", "INFO", "WARN", "ERROR"};

// Builds 4096 lines of one format in memory. The seed is fixed, so repeated runs of one build
// parse the same lines and their times can be compared. `word` and `roll` share that one
// generator, so adding or removing a draw changes the lines that follow.
std::vector<std::string> sample_lines(LogFormat format) {
    std::mt19937 rng(1);
    auto word = [&] { return WORDS[rng() % std::size(WORDS)]; };
    std::vector<std::string> lines;
    // The longest line these formats give is about 110 bytes; snprintf would cut a longer one
    // rather than write past the buffer.
    char buf[256];
    for (int i = 0; i < 4096; ++i) {
        const char* level = LEVELS[rng() % std::size(LEVELS)];
        const auto roll = [&](unsigned n) { return static_cast<int>(rng() % n); };
        // Days stop at 28 so that every month has them, February included. `ms` runs from 0 to
        // 4999, so its width varies from one digit to four.
        const int month = 1 + roll(12), day = 1 + roll(28), h = roll(24), m = roll(60),
                  s = roll(60), ms = roll(5000);
        switch (format) {
            case LogFormat::Plain:
                std::snprintf(buf, sizeof buf,
                              "2024-%02d-%02dT%02d:%02d:%02d %s [worker-%d] request %s handled "
                              "for %s in %d ms",
                              month, day, h, m, s, level, int(rng() % 32), word(), word(), ms);
                break;
            case LogFormat::KeyValue:
                std::snprintf(buf, sizeof buf,
                              "ts=2024-%02d-%02dT%02d:%02d:%02dZ level=%s msg=\"request %s done\" "
                              "user=%s ms=%d",
                              month, day, h, m, s, level, word(), word(), ms);
                break;
            case LogFormat::Json:
                std::snprintf(buf, sizeof buf,
                              "{\"ts\":\"2024-%02d-%02dT%02d:%02d:%02dZ\",\"level\":\"%s\","
                              "\"msg\":\"request %s done\",\"user\":\"%s\",\"ms\":%d,\"n\":%d}",
                              month, day, h, m, s, level, word(), word(), ms, i);
                break;
        }
        lines.emplace_back(buf);
    }
    return lines;
}

void parse_lines(const char* name, LogFormat format) {
    const auto lines = sample_lines(format);
    constexpr int ROUNDS = 500;
    // Printed at the end, so the compiler cannot drop the parsing as unused. It adds up over all
    // timed runs and counts up to two per line, a level and a timestamp, so it is a total and not
    // a figure per line.
    size_t found = 0;
    const double s = bench::median_seconds(3, [&] {
        for (int r = 0; r < ROUNDS; ++r) {
            for (const auto& line : lines) {
                const LogLine parsed = parse_log_line(line, format);
                found += static_cast<size_t>(parsed.level.has_value()) +
                         static_cast<size_t>(parsed.timestamp.has_value());
            }
        }
    });
    // `s` is the time of one run: 0.5 s gives 4,096,000 lines per second, printed as 4.10 M, and
    // 244 ns per line.
    const double per_s = static_cast<double>(lines.size()) * ROUNDS / s;
    std::printf("parse_log_line %-8s %6.2f M lines/s  (%.0f ns per line, %zu fields)\n", name,
                per_s / 1e6, 1e9 / per_s, found);
}

void sniff(const std::string& csv_path) {
    auto source = *FileSource::open(csv_path);
    // A file shorter than the sample size gives a sample of its own length, so the read does not
    // ask for bytes past its end.
    std::vector<uint8_t> sample(std::min<uint64_t>(SNIFF_SAMPLE_BYTES, source->mapped_len()));
    (void)source->read_exact_at(0, sample);
    constexpr int ROUNDS = 2000;
    Dialect dialect;
    const double s = bench::median_seconds(3, [&] {
        for (int r = 0; r < ROUNDS; ++r)
            dialect = sniff_dialect(sample);
    });
    // The log detector is timed over the same CSV bytes, so its time compares directly with that
    // of the dialect sniffer.
    LogFormat format = LogFormat::Plain;
    const double d = bench::median_seconds(3, [&] {
        for (int r = 0; r < ROUNDS; ++r)
            format = detect_log_format(sample);
    });
    std::printf("sniff_dialect, 64 KiB sample: %.1f us ('%c', header %d, latin1 %d)\n",
                s * 1e6 / ROUNDS, dialect.separator, dialect.has_header, dialect.latin1);
    std::printf("detect_log_format, same sample: %.1f us (format %d)\n", d * 1e6 / ROUNDS,
                static_cast<int>(format));
}

// Times the filter job over one log. `what` only labels the printed line and must be kept in step
// with `levels`, `from` and `to` by the caller.
void filter(const char* name, const std::string& path, const std::vector<uint8_t>& levels,
            std::optional<DateTime> from, std::optional<DateTime> to, const char* what) {
    std::shared_ptr<const FileSource> source = *FileSource::open(path);
    std::vector<uint8_t> sample(std::min<uint64_t>(SNIFF_SAMPLE_BYTES, source->mapped_len()));
    (void)source->read_exact_at(0, sample);
    const LogFormat format = detect_log_format(sample);
    // Opening, format detection and indexing happen once, before the clock starts, so the time is
    // that of the filter alone.
    auto index = std::make_shared<const RowIndex>(build_index_quiet(*source, ','));
    size_t kept = 0;
    const double s = bench::median_seconds(3, [&] {
        auto [sender, receiver] = make_channel<RowListEvent>();
        // The job runs on this thread and returns before the first message is received. The sender
        // is then moved into a block that ends at once, which closes this end of the channel; the
        // loop below relies on that to see an empty message and stop.
        log_filter_job(source, index, format, levels, from, to, 0, false, CancelFlag{}, sender);
        { auto done_with = std::move(sender); }
        while (true) {
            auto message = receiver.recv();
            if (!message)
                break;
            // Other messages are drained and ignored; only the final one carries the rows.
            if (auto* done = std::get_if<RowListEvent::Done>(&message->value))
                kept = done->rows.size();
        }
    });
    std::printf("log filter, %s log (%.2f GB, %llu lines, format %d), %s: %.3f s, %zu rows kept\n",
                name, static_cast<double>(source->mapped_len()) / 1e9,
                static_cast<unsigned long long>(index->row_count()), static_cast<int>(format), what,
                s, kept);
}

}  // namespace

int main() {
    using namespace std::chrono;
    parse_lines("Plain", LogFormat::Plain);
    parse_lines("KeyValue", LogFormat::KeyValue);
    parse_lines("Json", LogFormat::Json);
    sniff(bench::input("OSTRANY_BENCH_CSV"));

    const DateTime from{local_days{2024y / March / 1}, 0h};
    const DateTime to{local_days{2024y / June / 30}, 23h + 59min + 59s};
    for (const auto& [name, variable] : {std::pair{"plain", "OSTRANY_BENCH_PLAIN_LOG"},
                                         std::pair{"JSON", "OSTRANY_BENCH_JSON_LOG"}}) {
        const std::string path = bench::input(variable);
        // These numbers are the engine's levels and not positions in LEVELS above, where the
        // second INFO shifts WARN to 4 and ERROR to 5.
        filter(name, path, {3, 4}, std::nullopt, std::nullopt, "levels WARN+ERROR");
        filter(name, path, {}, from, to, "March to June");
        filter(name, path, {3, 4}, from, to, "both");
    }
}
