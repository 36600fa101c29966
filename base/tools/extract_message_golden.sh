#!/usr/bin/env bash
# Writes the golden file of the message-table test from the message
# catalogue, independently of gen_message_table.py (a different reader, so
# that a slip of either shows as a test failure).
#
# Usage: extract_message_golden.sh <catalogue.md> > base/test/data/message_table.golden
#
# One line per code and name: code, TAB, name ("-" for a code without a
# name), TAB, the text, then "|" so that trailing blanks stay visible.
set -euo pipefail

awk '
  /^# / { inside = ($0 ~ /Message table/); next }
  !inside || !/^- / { next }
  {
    first = index($0, "\"")
    last = first
    for (i = length($0); i > first; i--) {
      if (substr($0, i, 1) == "\"") { last = i; break }
    }
    text = substr($0, first + 1, last - first - 1)
    refs = substr($0, 3, first - 3)           # up to the ": " before the text
    sub(/: *$/, "", refs)
    gsub(/,/, " ", refs)
    n = split(refs, word, " ")
    code = ""; named = 1
    for (i = 1; i <= n; i++) {
      if (word[i] == "and") continue
      if (word[i] ~ /^-?[0-9]+$/) {
        if (code != "" && !named) printf "%s\t-\t%s|\n", code, text
        code = word[i]; named = 0
      } else if (word[i] ~ /^`.*`$/) {
        printf "%s\t%s\t%s|\n", code, substr(word[i], 2, length(word[i]) - 2), text
        named = 1
      } else {
        print "unreadable entry: " $0 > "/dev/stderr"; exit 1
      }
    }
    if (code != "" && !named) printf "%s\t-\t%s|\n", code, text
  }
' "$1"
