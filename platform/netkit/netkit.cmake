# Included at the end of the top level, once the IP stack, the core and the storage service exist.
set(_nk ${CMAKE_CURRENT_LIST_DIR})
tazu_fw_library(tazu_netkit
  SOURCES ${_nk}/src/nk_mgr.cpp ${_nk}/src/nk_tcp.cpp ${_nk}/src/nk_inproc.cpp ${_nk}/src/nk_http.cpp ${_nk}/src/nk_tls.cpp
    ${_nk}/src/nk_sntp.cpp ${_nk}/src/nk_mqtt.cpp
  INCLUDES ${_nk}/include
  DEPS tazu_netkit_util tazu_lwip tazu_mbedtls tazu_netkit_port)
target_include_directories(tazu_netkit PRIVATE ${_nk}/src)

# Mbed TLS brings the hardware layer's identity code, which reads files: tests answer it with the
# in-memory storage double.
tazu_fw_test(tazu_netkit_test SOURCES ${_nk}/tests/test_netkit.cpp FW_LIBS tazu_netkit tazu_storage_double)
tazu_fw_test(tazu_netkit_tls_test SOURCES ${_nk}/tests/test_nk_tls.cpp FW_LIBS tazu_netkit tazu_storage_double)
# The MQTT client against a real mosquitto on the host (skipped where it is not installed).
tazu_fw_test(tazu_netkit_mqtt_test SOURCES ${_nk}/tests/test_nk_mqtt.cpp ${_nk}/tests/mosquitto_peer.cpp
  FW_LIBS tazu_netkit tazu_storage_double)
target_compile_definitions(tazu_netkit_tls_test PRIVATE MBEDTLS_CONFIG_FILE="tazu/mbedtls_config.h")
# The SNTP client against servers of the test's own on lwIP's loopback.
tazu_fw_test(tazu_netkit_sntp_test SOURCES ${_nk}/tests/test_nk_sntp.cpp FW_LIBS tazu_netkit tazu_storage_double)
# The benchmark sets netkit beside lwIP's own HTTP server serving the same file from memory.
tazu_fw_library(tazu_netkit_bench_httpd SOURCES ${_nk}/bench/httpd_mem_fs.cpp INCLUDES ${_nk}/bench
  DEPS tazu_lwip_httpd)
tazu_fw_bench(tazu_netkit_bench SOURCES ${_nk}/bench/bench_netkit.cpp
  FW_LIBS tazu_netkit tazu_netkit_bench_httpd tazu_storage_double)
target_include_directories(tazu_netkit_bench PRIVATE ${_nk}/tests)
# The MQTT client's publish-to-delivery latency through a real mosquitto.
tazu_fw_bench(tazu_netkit_mqtt_bench SOURCES ${_nk}/bench/bench_mqtt.cpp ${_nk}/tests/mosquitto_peer.cpp
  FW_LIBS tazu_netkit tazu_storage_double)
if(TARGET tazu_netkit_mqtt_bench)
  target_include_directories(tazu_netkit_mqtt_bench PRIVATE ${_nk}/tests)
  if(TARGET benches)
    add_dependencies(benches tazu_netkit_mqtt_bench)
  endif()
endif()
if(TARGET benches AND TARGET tazu_netkit_bench)
  add_dependencies(benches tazu_netkit_bench)
endif()
