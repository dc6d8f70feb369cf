#pragma once

// The history's tables, made or brought up to date when a history is first
// opened. Every version's change is kept, in order; a history at version N
// takes the changes after N. Two desks that start at once both succeed: on
// PostgreSQL the change is made under an advisory lock held by its
// transaction, on SQLite under the write lock BEGIN IMMEDIATE takes, and the
// version is read again inside it. Only the owner of a shared history (or a
// superuser) can make or migrate it: `tovrane-history setup`.

#include <QSqlDatabase>

namespace history {

inline constexpr int schema_version = 4;

// On a shared history's server, the roles the owner's schema grants to: a
// desk's login role is a member of desk_role (it adds and reads runs, under
// its own name), a trainer's of trainer_role (it reads, and renames climbers).
inline constexpr const char* desk_role = "tovrane_desk";
inline constexpr const char* trainer_role = "tovrane_trainer";
// The hall's board (tovrane-gym): reads the runs and the live rows, nothing more.
inline constexpr const char* board_role = "tovrane_board";

// Throws HistoryError with the database's own words.
void prepare_schema(QSqlDatabase& db);

// The version the history's tables are at; 0 when it has none. Throws
// HistoryError when they are there but cannot be read.
int version_of(QSqlDatabase& db);

}  // namespace history
