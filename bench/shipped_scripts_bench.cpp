// The shipped batch scripts over hostile outside input: parselog.lua over a log of
// one game page, update-datafiles.lua over one downloaded items.txt, each shaped
// against the scripts' text patterns (markers never closed, long blank runs inside
// a field, tags never closed, counts of hundreds of digits). Bytes per second that
// stay level from 64 KiB to 1 MiB show the work linear in the input.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "foundation/database_access.h"
#include "foundation/page_load_writer.h"
#include "foundation/sqlite_binding.h"
#include "scripting/datafile_script.h"
#include "scripting/logparse_script.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"

namespace {

namespace testing = lanternhop::testing;

// `piece` repeated until the text holds at least `bytes` bytes.
std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

// Pages a game server could send.
std::string unclosed_item_markers(std::size_t bytes) { return repeated("You acquire an item: <b>", bytes); }
std::string unclosed_counted_markers(std::size_t bytes) { return repeated("You acquire <b>1 x", bytes); }
std::string blanks_inside_a_name(std::size_t bytes) {
  return "You acquire an item: <b>x" + std::string(bytes, ' ') + "y</b>";
}
std::string tags_never_closed_in_a_name(std::size_t bytes) {
  return "You acquire an item: <b>" + std::string(bytes, '<') + "</b>";
}
std::string counts_of_many_digits(std::size_t bytes) {
  return repeated("You gain " + std::string(400, '9') + " Meat. You acquire <b>" + std::string(400, '9') + " x</b>",
                  bytes);
}

// items.txt texts a data-file repository could send.
std::string blanks_inside_a_use(std::size_t bytes) { return "1\tname\tx" + std::string(bytes, ' ') + "y\n"; }
std::string many_uses_in_one_field(std::size_t bytes) { return "1\tname\t" + repeated(" x , ", bytes) + "hat\n"; }

// parselog.lua over a log whose one row holds the page.
void parse_page(benchmark::State& state, std::string (*page_of)(std::size_t)) {
  testing::TempDir work;
  testing::ScopedWorkingDirectory in_work(work.path());
  testing::install_shipped_script(work.path(), "parselog.lua");
  std::string page = page_of(static_cast<std::size_t>(state.range(0)));
  lanternhop::Database db = lanternhop::sqlite::open("hostile.sqlite3");
  lanternhop::db_exec(db, lanternhop::kPageLoadsTable);
  lanternhop::db_exec(db,
                      "INSERT INTO pageloads(time, sessionid, requestedurl, retrievedurl, pagetext) "
                      "VALUES('2013-05-01 11:00:00 UTC', 's', '/fight.php', '/fight.php', ?);",
                      {page});
  lanternhop::sqlite::close(db);
  for (auto _ : state) {
    lanternhop::ParsedLog parsed = lanternhop::run_parselog_script("hostile.sqlite3");
    if (parsed.json.empty()) state.SkipWithError("the parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

// update-datafiles.lua over the downloaded items.txt.
void convert_items(benchmark::State& state, std::string (*items_of)(std::size_t)) {
  testing::TempDir work;
  testing::ScopedWorkingDirectory in_work(work.path());
  testing::install_shipped_script(work.path(), "update-datafiles.lua");
  std::filesystem::create_directories("cache/files");
  std::filesystem::create_directories("cache/data");
  std::string items = items_of(static_cast<std::size_t>(state.range(0)));
  testing::write_file("cache/files/items.txt", items);
  for (auto _ : state) lanternhop::run_update_datafiles_script();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

void at_both_sizes(benchmark::internal::Benchmark* run) {
  run->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(parse_page, unclosed_item_markers, unclosed_item_markers)->Apply(at_both_sizes);
BENCHMARK_CAPTURE(parse_page, unclosed_counted_markers, unclosed_counted_markers)->Apply(at_both_sizes);
BENCHMARK_CAPTURE(parse_page, blanks_inside_a_name, blanks_inside_a_name)->Apply(at_both_sizes);
BENCHMARK_CAPTURE(parse_page, tags_never_closed_in_a_name, tags_never_closed_in_a_name)->Apply(at_both_sizes);
BENCHMARK_CAPTURE(parse_page, counts_of_many_digits, counts_of_many_digits)->Apply(at_both_sizes);
BENCHMARK_CAPTURE(convert_items, blanks_inside_a_use, blanks_inside_a_use)->Apply(at_both_sizes);
BENCHMARK_CAPTURE(convert_items, many_uses_in_one_field, many_uses_in_one_field)->Apply(at_both_sizes);

}  // namespace

BENCHMARK_MAIN();
