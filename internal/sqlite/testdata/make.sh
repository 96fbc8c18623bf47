#!/usr/bin/env bash
# Remakes the small database files here with the sqlite3 shell. They seed the
# fuzzer and let the tests read real files where the library is not at hand;
# their content is fixed, so the tests can state it.
set -euo pipefail
cd "$(dirname "$0")"
rm -f catalog.db spill.db shapes.db

sqlite3 catalog.db <<'SQL'
PRAGMA page_size = 512;
CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, parent_1 INTEGER, parent_2 INTEGER,
  hardlinks INTEGER, hash BLOB, size INTEGER, mode INTEGER, mtime INTEGER, flags INTEGER,
  name TEXT, symlink TEXT, uid INTEGER, gid INTEGER, xattr BLOB, mtimens INTEGER,
  CONSTRAINT pk_catalog PRIMARY KEY (md5path_1, md5path_2));
CREATE INDEX idx_catalog_parent ON catalog (parent_1, parent_2);
CREATE TABLE chunks (md5path_1 INTEGER, md5path_2 INTEGER, offset INTEGER, size INTEGER,
  hash BLOB, CONSTRAINT pk_chunks PRIMARY KEY (md5path_1, md5path_2, offset, size));
CREATE TABLE nested_catalogs (path TEXT, sha1 TEXT, size INTEGER,
  CONSTRAINT pk_nested_catalogs PRIMARY KEY (path));
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40)
INSERT INTO catalog SELECT i * 1000003 - 20000000, -i, 7, -7, 1, CAST(printf('%020d', i) AS BLOB),
  i * 100, 33188, 1700000000 + i, 4, 'f' || i, CASE WHEN i % 10 = 0 THEN 't' || i ELSE '' END,
  0, 0, NULL, i FROM c;
INSERT INTO chunks VALUES (1, 2, 4096, 4096, x'0b'), (1, 2, 0, 4096, x'0a');
INSERT INTO nested_catalogs VALUES ('/sub', 'abc123', 9);
SQL

# Rows on both sides of the size at which a payload spills, with reserved bytes.
sqlite3 spill.db >/dev/null <<'SQL'
PRAGMA page_size = 512;
.filectrl reserve_bytes 8
CREATE TABLE t(a INTEGER, b);
INSERT INTO t SELECT value, printf('%.*c', value, 'x') FROM (
  SELECT 300 AS value UNION ALL SELECT 462 UNION ALL SELECT 463 UNION ALL SELECT 464
  UNION ALL SELECT 1500);
INSERT INTO t VALUES (0, zeroblob(2000));
SQL

sqlite3 shapes.db <<'SQL'
PRAGMA page_size = 512;
CREATE TABLE ints(a, b);
INSERT INTO ints VALUES (0, 1), (-1, 127), (-129, 32767), (-8388608, 2147483647),
  (-140737488355328, -9223372036854775808);
CREATE TABLE empty(a, b, c);
INSERT INTO empty VALUES ('', x'', NULL);
CREATE TABLE ipk(id INTEGER PRIMARY KEY, v TEXT);
INSERT INTO ipk VALUES (5, 'five'), (-2, 'minus two');
CREATE TABLE wr(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
INSERT INTO wr VALUES ('a', 1);
CREATE VIEW v AS SELECT * FROM ints;
CREATE TABLE grown(a, b);
INSERT INTO grown VALUES (1, 'old');
ALTER TABLE grown ADD COLUMN c;
INSERT INTO grown VALUES (2, 'new', 3);
CREATE TABLE real(a);
INSERT INTO real VALUES (1), (2.5);
SQL
