// A small RAII wrapper over the system SQLite library: one connection (Db)
// and its prepared statements (Stmt), bound parameters only.
//
//   ZARN_ASSIGN_OR_RETURN(auto db, sqlite::Db::Open(dir + "/data.sqlite"));
//   ZARN_RETURN_IF_ERROR(db->Exec("CREATE TABLE IF NOT EXISTS t(k TEXT, v BLOB)"));
//   ZARN_ASSIGN_OR_RETURN(auto stmt, db->Prepare("SELECT v FROM t WHERE k = ?1"));
//   stmt.BindText(1, key);
//   ZARN_ASSIGN_OR_RETURN(bool row, stmt.Step(ctx));  // a read under ctx
//   if (row) value = stmt.Bytes(0);
//
// Thread contract: a Db and its statements are used by one thread at a time
// (the connection is opened without SQLite's own mutex; callers serialise).
// A Stmt must be destroyed before the Db it came from is closed.
//
// Errors: every failure carries an SqliteError detail with SQLite's result
// code (As<SqliteError>(err)), so callers tell busy/locked from the rest; the
// texts are internal. A read interrupted because its Context ended is that
// context's error (Is(err, kCanceled) or kDeadlineExceeded) with the code
// SQLITE_INTERRUPT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::base::sqlite {

// SQLite's result code of a failure.
class SqliteError : public ErrorDetail {
 public:
  explicit SqliteError(int extended_code) : extended_(extended_code) {}
  // The primary code (SQLITE_BUSY is 5, SQLITE_LOCKED 6, SQLITE_READONLY 8, ...).
  int code() const { return extended_ & 0xff; }
  int extended_code() const { return extended_; }
  bool busy() const;         // SQLITE_BUSY or SQLITE_LOCKED
  bool interrupted() const;  // SQLITE_INTERRUPT

 private:
  int extended_;
};

// The primary result code carried by err, or 0 when it carries none.
int ResultCode(const Error& err);
// True when err is SQLITE_BUSY or SQLITE_LOCKED: another connection holds the file.
bool IsBusy(const Error& err);

// A blob parameter (as opposed to text).
struct Blob {
  std::string_view data;
};

enum class OpenMode {
  kCreate,     // read-write; the file is created owner-only (0600) when missing
  kReadWrite,  // read-write; the file must exist
  kReadOnly,
};

class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // Parameters are numbered from 1. A failed bind is reported by the next Step.
  Stmt& BindInt(int index, int64_t value);
  Stmt& BindText(int index, std::string_view text);
  Stmt& BindBlob(int index, std::string_view bytes);
  Stmt& BindNull(int index);

  // Runs to the next row: true = a row is ready, false = done.
  Result<bool> Step();
  // The same, aborted (SQLITE_INTERRUPT) once ctx ends.
  Result<bool> Step(const Context& ctx);

  // Columns of the current row, numbered from 0.
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;
  bool IsNull(int col) const;

  // Ready to run again; clears the bindings.
  void Reset();

 private:
  friend class Db;
  struct Impl;
  explicit Stmt(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Db {
 public:
  // Opens one connection. Symbolic links are refused.
  static Result<std::unique_ptr<Db>> Open(const std::string& path,
                                          OpenMode mode = OpenMode::kCreate);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs SQL without parameters; it may hold several statements.
  Status Exec(std::string_view sql);
  // One statement; trailing text other than white space is refused.
  Result<Stmt> Prepare(std::string_view sql);
  // The same, refused when ctx has ended.
  Result<Stmt> Prepare(const Context& ctx, std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // True when the connection is open and reads the file's header within ctx.
  bool Ping(const Context& ctx);
  // Closes the connection; safe twice. Every later call fails.
  void Close();
  bool closed() const { return handle_ == nullptr; }

 private:
  struct Handle;
  explicit Db(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace zarn::base::sqlite
