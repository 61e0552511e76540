# The revocation database and the revocation commands, over the embedded store (unit, cli) and
# over a redis-server of the tests' own (redis).
moxel_test(revocation_db_test SOURCES revocation_db_test.cpp DEPS moxel_identity)
moxel_test(revocation_db_redis_test SOURCES revocation_db_test.cpp DEPS moxel_identity
  LABELS redis TIMEOUT 120)
target_compile_definitions(revocation_db_redis_test PRIVATE MOXEL_REVDB_REDIS)

moxel_test(cli_revocation_test SOURCES ../cli/revocation_commands_test.cpp DEPS moxel_identity
  LABELS cli TIMEOUT 120)
add_dependencies(cli_revocation_test identity kvfile)
moxel_test(cli_revocation_redis_test SOURCES ../cli/revocation_commands_test.cpp
  DEPS moxel_identity LABELS redis TIMEOUT 120)
target_compile_definitions(cli_revocation_redis_test PRIVATE MOXEL_REVDB_REDIS)
add_dependencies(cli_revocation_redis_test identity)
