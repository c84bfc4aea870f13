# The build trees of scripts/test and scripts/demo, made in one place: the demo builds in the test
# command's plain tree, configured alike, so that running one after the other configures and
# builds nothing anew. Sourced, not run.

# trees_reason TOP [COMMAND...]: why the checkout TOP cannot hold its own build trees, or nothing
# when it can. The tests run programs as the unprivileged user nobody (65534) and serve files
# through nginx's workers: both must reach the trees. And every test's root prefix lies in its
# tree, where the installer honours it only when each folder above it is root's alone, as it
# does TRELL_ROOT: owned by root, no link, writable by nobody else unless sticky (/tmp). A
# checkout in a user's home fails that even when others may enter it. COMMAND runs the check as
# root when the caller is not (sudo).
trees_reason() {
  local top=$1
  shift
  if ! "$@" setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$top"; then
    printf 'other users cannot reach %s\n' "$top"
    return
  fi
  local path="" part said owner mode kind
  local -a parts
  IFS=/ read -ra parts <<<"${top#/}"
  for part in "" "${parts[@]}"; do
    [ -z "$part" ] && [ -n "$path" ] && continue
    path=${path%/}/$part
    said=$(stat -c '%u %a %F' -- "$path" 2>/dev/null) || {
      printf '%s cannot be read\n' "$path"
      return
    }
    read -r owner mode kind <<<"$said"
    if [ "$kind" = "symbolic link" ]; then
      said="$path is a link"
    elif [ "$owner" != 0 ]; then
      said="$path is not owned by root"
    elif (((8#$mode & 8#022) && !(8#$mode & 8#1000))); then
      said="$path is writable by others"
    else
      continue
    fi
    printf "the tests' root prefixes must lie in folders only root may change, and %s\n" "$said"
    return
  done
}

# trees_folder TOP [COMMAND...]: the folder that holds the trees of the checkout TOP: TOP itself,
# or one in /var/tmp made by root when TOP cannot hold them (see trees_reason).
trees_folder() {
  if [ -z "$(trees_reason "$@")" ]; then
    printf '%s\n' "$1"
  else
    printf '/var/tmp/trell-builds-%s\n' "$(printf '%s' "$1" | md5sum | cut -c1-12)"
  fi
}

# configure_tree TOP DIR KIND: configures DIR from the checkout TOP as the tree KIND (plain, asan or
# tsan).
configure_tree() {
  local top=$1 dir=$2 kind=$3
  # Without full debug info the build is much quicker on small CI machines; the sanitizer builds
  # keep line tables so their reports point at source lines, and build at -O1: with the
  # sanitizers' instrumentation, -O2 takes about 1.6 times as long to compile. In every tree the
  # test sources build at -O0 (see cmake/TrellHelpers.cmake).
  local flags="-O2 -DNDEBUG" sanitize="" compilers=()
  case $kind in
    # The system's default compiler (gcc on Debian) builds the whole plain tree, as it does a
    # plain "cmake -S . -B b" of the checkout.
    plain) compilers=("$(command -v cc)" "$(command -v c++)") ;;
    # clang builds the AddressSanitizer tree, with the libFuzzer targets only it can build (each
    # runs for a few seconds, label "fuzz", beside the replay of its seeds). With its precompiled
    # test headers the tests compile in less than half of gcc's time. So each compiler builds a
    # whole tree, tests included.
    asan)
      sanitize=address
      flags="-O1 -DNDEBUG -g1"
      compilers=("$(command -v clang)" "$(command -v clang++)") ;;
    # gcc builds the ThreadSanitizer tree: the tests labelled "threads" and the program.
    tsan)
      sanitize=thread
      flags="-O1 -DNDEBUG -g1"
      compilers=("$(command -v cc)" "$(command -v c++)") ;;
    *) echo "configure_tree: no tree $kind" >&2; return 2 ;;
  esac
  local extra=()
  [ "$kind" = asan ] && extra+=(-DTRELL_FUZZ=ON)
  # cmake starts a tree configured with another compiler afresh, and keeps only the compiler of
  # what it is given: the tree is started afresh here instead, with all of it.
  if [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=${compilers[1]}" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  # Every tree compiles the libraries in batches (see CMakeLists.txt).
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DTRELL_SANITIZE="$sanitize" \
    -DTRELL_UNITY_LIBRARIES=ON -DCMAKE_C_COMPILER="${compilers[0]}" \
    -DCMAKE_CXX_COMPILER="${compilers[1]}" "${extra[@]}"
}
