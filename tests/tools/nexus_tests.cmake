# Tests of kora-nexus and kora-partner: each runs the real program as a child
# process on a private desktop directory and plays the other side of the bus.
if(TARGET kora-nexus AND TARGET kora-partner)
  add_executable(test_nexus_tools
    ${CMAKE_CURRENT_LIST_DIR}/nexus_harness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nexus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nexus_partner_test.cpp
  )
  target_compile_definitions(test_nexus_tools PRIVATE
    KORA_NEXUS_PATH="$<TARGET_FILE:kora-nexus>"
    KORA_PARTNER_PATH="$<TARGET_FILE:kora-partner>")
  target_link_libraries(test_nexus_tools PRIVATE kora_bus kora_test_support GTest::gtest_main Threads::Threads)
  add_dependencies(test_nexus_tools kora-nexus kora-partner)
  kora_add_gtest(test_nexus_tools)
endif()
