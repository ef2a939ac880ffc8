# Shared by the command-line tool tests (sourced, not run): a fresh scratch
# directory and expect(), which runs a command and checks its exit code and
# a text in its output, counting failures.
# Before sourcing: host and work set; afterwards failures counts.
rm -rf "$work"
mkdir -p "$work"
failures=0

expect() {  # expect <exit code> <text in the output> <command...>
  local code=$1 text=$2
  shift 2
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  if [[ $rc -ne $code ]] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAILED: $* (exit $rc, wanted $code and \"$text\")"
    grep -E "ERROR: |SUMMARY: " <<<"$out" | head -4
    echo "$out" | tail -20
    failures=$((failures + 1))
  fi
}
