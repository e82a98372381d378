/*
 * Checks the EPSG table against the PROJ database that comes with the build. It pins exact PROJ.4
 * strings and WKT starts for a few horizontal systems. Codes that are vertical, 3D, geocentric,
 * compound or no code at all must give nothing. Eight threads sharing the cache must get the same
 * answers as a later sequential lookup.
 */
#include "crs/epsg_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tvx::crs {
namespace {

// True when s ends with tail; the size check keeps the compare start from falling below zero.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(EpsgTable, HorizontalSystemsGiveProj4AndOneLineWkt) {
  struct Case {
    std::uint16_t code;
    const char* proj4;
    const char* wkt_start;
  };
  const Case cases[] = {
      {26916, "+proj=utm +zone=16 +datum=NAD83 +units=m +no_defs",
       "PROJCS[\"NAD83 / UTM zone 16N\",GEOGCS[\"NAD83\",DATUM[\"North_American_Datum_1983\""},
      {32617, "+proj=utm +zone=17 +datum=WGS84 +units=m +no_defs",
       "PROJCS[\"WGS 84 / UTM zone 17N\",GEOGCS[\"WGS 84\""},
      {4326, "+proj=longlat +datum=WGS84 +no_defs", "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\""},
      {3735,
       "+proj=lcc +lat_0=38 +lon_0=-82.5 +lat_1=40.0333333333333 +lat_2=38.7333333333333 "
       "+x_0=600000 +y_0=0 +datum=NAD83 +units=us-ft +no_defs",
       "PROJCS[\"NAD83 / Ohio South (ftUS)\""},
      {4047, "+proj=longlat +R=6371007 +no_defs", "GEOGCS[\"Unspecified datum based upon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto def = epsg_definition(c.code);
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->proj4, c.proj4);
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(def->wkt.rfind(c.wkt_start, 0), 0u) << def->wkt;
    // The code must be readable back from the end of the text, where the CRS
    // reader looks for it.
    EXPECT_TRUE(ends_with(def->wkt, "AUTHORITY[\"EPSG\",\"" + std::to_string(c.code) + "\"]]"))
        << def->wkt;
    // The single-line WKT option must leave neither line breaks nor runs of indentation.
    EXPECT_EQ(def->wkt.find('\n'), std::string::npos);
    EXPECT_EQ(def->wkt.find("  "), std::string::npos);
  }
}

TEST(EpsgTable, UsFootUnitIsKeptInWkt) {
  auto def = epsg_definition(3735);
  ASSERT_TRUE(def.has_value());
  EXPECT_NE(
      def->wkt.find("UNIT[\"US survey foot\",0.304800609601219,AUTHORITY[\"EPSG\",\"9003\"]]"),
      std::string::npos);
}

TEST(EpsgTable, OnlyHorizontalSystemsAreIn) {
  // 0 and 1: no CRS; 5703, 3855, 5714, 5866, 6360: vertical; 4979: geographic
  // 3D; 4978: geocentric; 5498: compound (NAD83 + NAVD88 height).
  for (std::uint16_t code : {0, 1, 1999, 5703, 3855, 5714, 5866, 6360, 4979, 4978, 5498, 65535}) {
    SCOPED_TRACE(code);
    // An absent answer is cached too, so later calls for these codes return nothing without a new
    // database lookup.
    EXPECT_FALSE(epsg_definition(code).has_value());
  }
}

TEST(EpsgTable, ConcurrentLookupsAgree) {
  const std::vector<std::uint16_t> codes = {26916, 4326, 5703, 32633, 2994, 4269, 3735, 27700};
  std::vector<std::vector<std::optional<EpsgDefinition>>> seen(8);
  std::vector<std::thread> threads;
  // Thread t starts at code t and wraps around, so the threads ask for different codes first and
  // race to fill the same entries. Because 5703 has no definition, absent answers are raced as
  // well.
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < codes.size(); ++i) {
        seen[t].push_back(epsg_definition(codes[(i + t) % codes.size()]));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < seen.size(); ++t) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // Runs after every thread has joined, so it reads the cached answer that each thread should
      // have got.
      const auto& expected = epsg_definition(codes[(i + t) % codes.size()]);
      ASSERT_EQ(seen[t][i].has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(seen[t][i]->wkt, expected->wkt);
      }
    }
  }
}

}  // namespace
}  // namespace tvx::crs
