#pragma once
// Changes to the NtpServer list by the rules the configuration program keeps: a new
// row stands above a given row (taking its IDX, that row and every later one moving
// down by one) or at the end; moving a row swaps its IDX with its neighbour's in list
// order; removing a row leaves the other IDX values as they are.

#include <cstdint>
#include <optional>
#include <string>

namespace sdr::store {

class TSdrDataBase;

// The first row, in list order, whose SERVER equals `server` ignoring ASCII letter case.
std::optional<std::int64_t> FindNtpServerRow(TSdrDataBase& db, const std::string& server);

// Adds a row above `aboveId`, or at the end when there is none; returns its ID.
std::int64_t InsertNtpServerRow(TSdrDataBase& db, std::optional<std::int64_t> aboveId,
                                const std::string& server, int port);

// Swaps the row's IDX with the row before it (up) or after it (down) in list order.
// False when there is no such neighbour.
bool MoveNtpServerRow(TSdrDataBase& db, std::int64_t id, bool up);

void RemoveNtpServerRow(TSdrDataBase& db, std::int64_t id);

}  // namespace sdr::store
