#!/usr/bin/env bash
# Records the standard allocation traces into build/traces: CPython (json, regex and
# dict work on the C library's malloc), GCC's C++ compiler proper compiling one of our
# files, jq filtering a large document, git log on this repository, Perl hashing
# words and the sqlite3 shell filling and querying an in-memory database. Each one is a
# real program's own run, so the files are large (tens to hundreds of MB): not for git.
# Then: build/default/bench/vornish-bench --trace build/traces/cpython.mtrace ...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
traces="$root/build/traces"
record="$root/scripts/record-trace.sh"
mkdir -p "$traces"

# The interpreter itself: a shim or wrapper that execs it would be recorded instead.
python="$(python3 -c 'import sys; print(sys.executable)')"
PYTHONMALLOC=malloc "$record" -o "$traces/cpython.mtrace" -- "$python" -c '
import json, re
words = re.compile(r"[a-z]+")
counts = {}
for n in range(3000):
    text = json.dumps({"id": n, "tags": [f"t{n % 97}", f"u{n % 13}"], "body": "lorem ipsum dolor sit amet " * (n % 7)})
    for w in words.findall(json.loads(text)["body"] + " ".join(json.loads(text)["tags"])):
        counts[w] = counts.get(w, 0) + 1
print(len(counts), sorted(counts.items(), key=lambda kv: -kv[1])[:3])
'

# cc1plus on an already preprocessed file, so that the driver and the preprocessor
# (other processes) stay out of it.
cc1plus="$(g++ -print-prog-name=cc1plus)"
g++ -std=c++20 -I"$root" -I"$root/include" -E "$root/bench/BenchRun.cpp" -o "$traces/BenchRun.ii"
"$record" -o "$traces/cc1plus.mtrace" -- "$cc1plus" -fpreprocessed -quiet -std=c++20 -O2 "$traces/BenchRun.ii" \
  -o /dev/null

python3 -c '
import json, random
random.seed(7)
print(json.dumps([{"id": i, "group": random.randrange(50), "name": "item%d" % i,
                   "tags": [random.choice("abcdef") for _ in range(4)]} for i in range(60000)]))
' > "$traces/items.json"
"$record" -o "$traces/jq.mtrace" -- jq -c 'group_by(.group) | map({group: .[0].group, n: length, tags: (map(.tags[]) | unique)})' \
  "$traces/items.json" > /dev/null

"$record" -o "$traces/git-log.mtrace" -- git -C "$root" --no-pager log --stat -n 300 > /dev/null

# Perl: hashes, string splitting and sorting, the interpreter's own allocations.
"$record" -o "$traces/perl.mtrace" -- perl -e '
my %count; my @lines;
for my $n (1 .. 20000) { push @lines, join(" ", map { "w" . ($_ * $n % 1013) } 1 .. 12) }
for my $line (@lines) { $count{$_}++ for split / /, $line }
my @top = (sort { $count{$b} <=> $count{$a} || $a cmp $b } keys %count)[0 .. 4];
print scalar(keys %count), " @top\n";
' > /dev/null

# SQLite: an in-memory database filled, indexed and queried by the sqlite3 shell.
"$record" -o "$traces/sqlite.mtrace" -- sqlite3 :memory: "
CREATE TABLE t(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT, body TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
  INSERT INTO t SELECT i, i % 97, 'name' || i, printf('%.*c', i % 200, 'x') FROM n;
CREATE INDEX t_grp ON t(grp, name);
SELECT grp, count(*), max(length(body)) FROM t GROUP BY grp ORDER BY 2 DESC LIMIT 3;
SELECT count(DISTINCT substr(name, 1, 6)) FROM t;
UPDATE t SET body = body || body WHERE id % 3 = 0;
DELETE FROM t WHERE id % 5 = 0;
SELECT sum(length(body)) FROM t;
" > /dev/null

ls -l "$traces"/*.mtrace
