# The library files the fuzz targets link. The fuzz build compiles only these:
# the rest of each subsystem is instrumented for nothing, since no target
# pulls it out of the static libraries. When a target needs another file the
# link fails on an undefined reference; scripts/fuzz.sh then builds with every
# file (TARNHOLD_FUZZ_ALL_SOURCES) and says so: add the file here.
set(TARNHOLD_FUZZ_SOURCES
  accounts/user_executor.cc
  base/context.cc
  base/error.cc
  base/fd.cc
  base/format.cc
  base/fs.cc
  base/keyed_lock.cc
  base/log.cc
  base/path.cc
  base/process.cc
  base/resolve.cc
  base/uuid.cc
  certs/lego.cc
  certs/pem.cc
  config/dotenv.cc
  config/file_loader.cc
  daemon/event.cc
  daemon/payload.cc
  databases/database_actions.cc
  databases/mysql_admin.cc
  db/mask.cc
  db/params.cc
  db/pool.cc
  db/row_reader.cc
  db/rows.cc
  files/archive.cc
  files/archive_writers.cc
  files/compress_pool.cc
  files/parallel_gzip.cc
  files/place.cc
  files/site_backup.cc
  files/tar_writer.cc
  files/task_records.cc
  files/upload_handler.cc
  files/upload_paths.cc
  monitoring/access_log.cc
  nginx/conf_tokens.cc
  nginx/detector.cc
  nginx/metrics.cc
  redis/client.cc
  sites/managed_site_repository.cc
  sites/nginx_files.cc
  sites/site_repository.cc
  sites/template_text.cc
)
