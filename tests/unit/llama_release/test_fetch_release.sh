#!/usr/bin/env bash
# third_party/llama/fetch-release against a release of the test's own making, served by a stand-in
# for npm: a sound bundle is kept without asking the registry, a damaged or missing one is fetched
# again, and a package that does not match its pins is refused.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

# A release: a one-commit repository as a git bundle inside an npm-style package.
git init --quiet "$work/repo"
git -C "$work/repo" -c user.name=t -c user.email=t@t commit --quiet --allow-empty -m release
commit=$(git -C "$work/repo" rev-parse HEAD)
mkdir -p "$work/package/package/llama"
git -C "$work/repo" bundle create --quiet "$work/package/package/llama/gitRelease.bundle" --all
echo '{"tag":"b1","llamaCppGithubRepo":"x/y"}' >"$work/package/package/llama/llama.cpp.info.json"
tar -czf "$work/node-llama-cpp-9.9.9.tgz" -C "$work/package" package
bundle_sha=$(sha256sum "$work/package/package/llama/gitRelease.bundle" | cut -d' ' -f1)

mkdir -p "$work/llama" "$work/bin"
cp "$source_dir/third_party/llama/fetch-release" "$work/llama/"
write_pins() {  # write_pins <bundle hash>
  cat >"$work/llama/release.env" <<PINS
NODE_LLAMA_CPP_VERSION=9.9.9
NODE_LLAMA_CPP_INTEGRITY=sha512-$(openssl dgst -sha512 -binary "$work/node-llama-cpp-9.9.9.tgz" | base64 -w0)
LLAMA_CPP_COMMIT=$commit
LLAMA_CPP_BUNDLE_SHA256=$1
PINS
}
# The stand-in for npm: `npm pack` leaves the package in the working folder and counts the calls.
cat >"$work/bin/npm" <<STANDIN
#!/usr/bin/env bash
echo "\$*" >>"$work/npm-calls"
cp "$work/node-llama-cpp-9.9.9.tgz" .
STANDIN
chmod +x "$work/bin/npm"
fetch() { PATH="$work/bin:$PATH" "$work/llama/fetch-release"; }
calls() { if [ -f "$work/npm-calls" ]; then wc -l <"$work/npm-calls"; else echo 0; fi; }
bundle="$work/llama/.release/node-llama-cpp-9.9.9/gitRelease.bundle"
matches() { [ "$(sha256sum "$bundle" | cut -d' ' -f1)" = "$bundle_sha" ]; }

write_pins "$bundle_sha"
check "the first run fetches the release" fetch
check "the first run asked the registry once" [ "$(calls)" = 1 ]
check "the fetched bundle is the release's" matches

check "a sound bundle is kept" fetch
check "a sound bundle needs no registry" [ "$(calls)" = 1 ]

printf 'damage' | dd of="$bundle" bs=1 seek=100 conv=notrunc status=none
check "a damaged bundle is fetched again" fetch
check "a damaged bundle asked the registry again" [ "$(calls)" = 2 ]
check "the bundle fetched again is sound" matches

truncate -s 1000 "$bundle"
check "a cut bundle is fetched again" fetch
check "the bundle fetched after a cut is sound" matches

write_pins "$(printf '0%.0s' {1..64})"
check "a package whose bundle is not the pinned one is refused" bash -c "! PATH='$work/bin:$PATH' '$work/llama/fetch-release' 2>/dev/null"

[ "$failures" = 0 ]
