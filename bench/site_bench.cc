// Page rendering: a result table of 250 rows by 16 cells of 256 code points
// each (mostly ASCII with markup characters and some accented letters)
// rendered as a whole page into memory. Each iteration also copies the same
// cell bytes plainly into a buffer of the same size, the floor that escaping
// is measured against; the counters print both speeds and their ratio
// (target: escaping within 2x of the copy).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "site/components.h"

namespace skelmir::site {
namespace {

// 256 code points: 240 ASCII (a few of them escaped) and 16 two-byte letters.
std::string Cell(int seed) {
  std::string cell;
  for (int i = 0; i < 240; ++i) {
    int k = (seed * 31 + i * 7) % 60;
    if (k == 0) {
      cell.push_back('<');
    } else if (k == 1) {
      cell.push_back('&');
    } else if (k == 2) {
      cell.push_back('"');
    } else {
      cell.push_back(static_cast<char>('a' + k % 26));
    }
  }
  for (int i = 0; i < 16; ++i) cell.append("\xC3\xA9");
  return cell;
}

TableView Table() {
  TableView view;
  view.Caption = "Query result";
  for (int c = 0; c < 16; ++c) view.Columns.push_back({"column " + std::to_string(c), "ms"});
  for (int r = 0; r < 250; ++r) {
    TableRow row;
    for (int c = 0; c < 16; ++c) row.Values.push_back(Cell(r * 16 + c));
    view.Rows.push_back(std::move(row));
  }
  view.Empty = "No rows.";
  return view;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_ResultTablePage(benchmark::State& state) {
  const TableView table = Table();
  HeadView head{"Explore — Dovrane Skelmir", "Query", "https://o.example/app/explore/",
                {"/assets/site-0.css", "/assets/site-0.js", "/assets/skelmir-0.svg"}};
  tamsel::ComponentFunc page = Page(head, true, "explore", "org_0001", ResultTable(table));
  base::Context ctx;
  double render_s = 0;
  double copy_s = 0;
  size_t page_bytes = 0;
  size_t cell_bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    tamsel::StringWriter out;
    if (!tamsel::Render(&ctx, &out, &page)) state.SkipWithError("render failed");
    auto t1 = std::chrono::steady_clock::now();
    std::string copy;
    for (const TableRow& row : table.Rows) {
      for (const std::string& value : row.Values) {
        copy.append("<td>");
        copy.append(value);
        copy.append("</td>");
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.str().data());
    benchmark::DoNotOptimize(copy.data());
    render_s += Seconds(t1 - t0);
    copy_s += Seconds(t2 - t1);
    page_bytes = out.str().size();
    cell_bytes = copy.size();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["page_ms"] = render_s / n * 1e3;
  state.counters["escaped_MBps"] = page_bytes * n / render_s / 1e6;
  state.counters["copy_MBps"] = cell_bytes * n / copy_s / 1e6;
  state.counters["render_vs_copy"] = (render_s / page_bytes) / (copy_s / cell_bytes);
}
BENCHMARK(BM_ResultTablePage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::site
