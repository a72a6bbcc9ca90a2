// View models: plain records that page handlers fill completely before
// rendering and that components only read.
#ifndef SKELMIR_SITE_VIEWS_H_
#define SKELMIR_SITE_VIEWS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace skelmir::site {

// The fingerprinted asset paths, as AssetPaths gives them.
struct Assets {
  std::string StylePath;
  std::string ScriptPath;
  std::string IconPath;
};

struct HeadView {
  std::string Title;         // "<page name> — Dovrane Skelmir"
  std::string Description;
  std::string CanonicalURL;  // public origin + page path, no query
  site::Assets Assets;
};

struct OrganizationOption {
  std::string ID;
  std::string Name;
  bool Selected = false;
};

struct TableColumn {
  std::string Label;
  std::string Unit;  // may be empty
};

struct TableRow {
  std::vector<std::string> Values;  // one display text per column
};

struct TableView {
  std::string Caption;
  std::vector<TableColumn> Columns;
  std::vector<TableRow> Rows;
  std::string Empty;  // shown when there are no rows
};

// Coordinates are decimal texts with two digits after the point.
struct ChartPoint {
  std::string Label;
  std::string Display;
  std::string X;
  std::string Y;
  std::string BarX;
  std::string BarY;
  std::string BarWidth;
  std::string BarHeight;
};

struct ChartView {
  std::string ID;  // tells the chart's element identifiers apart on a page
  std::string Label;
  std::string Description;
  std::string Polyline;  // "x,y x,y ..."
  std::string Minimum;
  std::string Maximum;
  std::string FirstLabel;
  std::string LastLabel;
  std::vector<ChartPoint> Points;
};

// One dashboard widget card.
struct PanelView {
  std::string ID;
  std::string SavedQueryID;
  std::string Title;
  std::string Visualization;  // stat, line, bar, table, event_list or raw
  std::string Key;
  int64_t Revision = 0;
  std::string Description;
  std::string Size;  // small, medium, wide or full
  std::string QueryKind;
  bool InheritFilters = false;
  std::string Query;
  std::string Materialization;
  std::string Stat;
  ChartView Chart;
  TableView Table;
  std::string Raw;
};

struct SavedQuerySummary {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Query;
};

struct DashboardSummary {
  std::string Slug;
  std::string Name;
  std::string Description;
  int64_t PanelCount = 0;
};

struct DashboardStarterSummary {
  std::string ID;
  std::string ProfileID;
  std::string Name;
  std::string Description;
  std::string Slug;
  bool Installed = false;
};

struct DashboardFilterView {
  std::string Window;
  std::string ProjectID;
  std::string EnvironmentID;
  std::string ServiceID;
  std::string SourceID;
  std::string HostName;
};

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_VIEWS_H_
