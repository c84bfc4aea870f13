# The build trees of scripts/test and scripts/demo, made in one place: the demo builds in the test
# command's plain tree, configured alike, so that running one after the other configures and
# builds nothing anew. Sourced, not run.

# trees_folder TOP [COMMAND...]: the folder that holds the trees of the checkout TOP. The tests
# run programs as the unprivileged user nobody (65534) and serve files through nginx's workers;
# both must reach the build trees. A checkout nobody can reach (one in /root, say) keeps its
# trees in /var/tmp instead, made by root. COMMAND runs the check as root when the caller is not
# (sudo).
trees_folder() {
  local top=$1
  shift
  if "$@" setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$top"; then
    printf '%s\n' "$top"
  else
    printf '/var/tmp/trell-builds-%s\n' "$(printf '%s' "$top" | md5sum | cut -c1-12)"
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
