# Sourced, not run: the one definition of the application's own build. run.sh starts what this builds
# and test.sh builds it the same way, so a flag changed here changes both.
qv_app_build_dir=build/release
# Static libraries, as a user gets them: a function defined in two libraries fails this link, where the
# shared test build would silently pick one.
qv_app_cmake_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DQV_BUILD_TESTS=OFF
                    -DQV_BUILD_BENCH=ON)
qv_app_binary="$qv_app_build_dir/Quaverloom/app/quaverloom"

qv_build_app() {
  cmake -S . -B "$qv_app_build_dir" "${qv_app_cmake_flags[@]}" >/dev/null
  cmake --build "$qv_app_build_dir" -j "$(nproc)"
  if [ ! -x "$qv_app_binary" ]; then
    echo "The build did not produce $qv_app_binary." >&2
    return 1
  fi
}
