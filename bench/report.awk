# Turns the measurements of bench/run.sh into the table, the ratios to the targets and bench/out/results.json.
# Input lines: "ID|TITLE|SERVER|REP|RPS P50_US P99_US BYTES_PER_S ERRORS CPU_US_PER_REQ|IDLE_RSS_KIB",
# "ID|peak|PEAK_RSS_KIB", "ID|after|RSS_KIB_AFTER_THE_LOAD", "idle|HELD n errors=e|THREADS|RSS_KIB|IDLE_RSS_KIB|PROBE"
# and "soak|SECONDS|RSS_30S_KIB|RSS_END_KIB|RESULT".

function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  if (n == 0 || v[1] == "-") return "-"
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}

function latency(us) {
  if (us == "-") return "-"
  return us >= 1000 ? sprintf("%.2f ms", us / 1000) : sprintf("%d µs", us)
}

function mib(bytes) { return bytes == "-" ? "-" : sprintf("%.1f MiB/s", bytes / 1048576) }

function num(v) { return v == "-" ? "null" : v + 0 }

function cpu(us) { return us == "-" || us == "" ? "-" : sprintf("%.1f µs", us) }

function target_of(id) {
  if (id == "tiny") return "≥1.0× nginx req/s, p99 ≤1.5×, CPU ≤1.2×"
  if (id == "static_index" || id == "static_100k" || id == "static_range") return "≥0.9× nginx req/s"
  if (id == "raw_1m") return "≥0.8× nginx req/s"
  if (id == "raw_64m") return "≥0.8× nginx MiB/s, peak RSS <idle+32 MiB"
  if (id == "list_big" && files >= 100000) return "peak RSS <idle+64 MiB, after ≤1.1× idle"
  if (id == "list_big" || id == "list_small") return "≥0.8× database alone"
  if (id == "raw_range") return "≥0.95× velk raw 1 KiB req/s"
  return "-"
}

# ratio NAME VALUE LIMIT DIRECTION: one line of the ratio list and one JSON entry.
function ratio(name, value, limit, direction,    met) {
  met = direction == "min" ? value >= limit : value <= limit
  printf "  %-46s %7.2f  (target %s %.2f)  %s\n", name, value, direction == "min" ? ">=" : "<=", limit, met ? "met" : "NOT MET"
  targets = targets (targets == "" ? "" : ",\n") sprintf("    {\"name\": \"%s\", \"ratio\": %.4f, \"limit\": %.2f, \"kind\": \"%s\", \"met\": %s}", name, value, limit, direction, met ? "true" : "false")
}

BEGIN { count = 0 }

$2 == "peak" { peak[$1] = $3; next }
$2 == "after" { after_load[$1] = $3; next }

$1 == "idle" {
  split($2, h, " ")
  idle_held = h[2]; idle_line = $2; idle_threads = $3; idle_rss = $4; idle_base = $5
  split($6, m, " ")
  idle_p99 = m[3]; idle_probe_errors = m[5]
  next
}

$1 == "soak" {
  soak_s = $2; soak_rss30 = $3; soak_end = $4
  split($5, m, " ")
  soak_rps = m[1]; soak_p99 = m[3]; soak_errors = m[5]
  next
}

{
  key = $1 SUBSEP $3
  if (!(key in title)) {
    order[++count] = key
    title[key] = $2
    id_of[key] = $1
    server_of[key] = $3
    idle[key] = $6
  }
  split($5, m, " ")
  rps[key] = rps[key] " " m[1]
  p50[key] = p50[key] " " m[2]
  p99[key] = p99[key] " " m[3]
  bps[key] = bps[key] " " m[4]
  errors[key] += m[5]
  cpus[key] = cpus[key] " " (m[6] == "" ? "-" : m[6])
  raw[key] = raw[key] (raw[key] == "" ? "" : ", ") sprintf("{\"requests_per_s\": %s, \"p50_us\": %s, \"p99_us\": %s, \"bytes_per_s\": %s, \"errors\": %d, \"cpu_us_per_request\": %s}", num(m[1]), num(m[2]), num(m[3]), num(m[4]), m[5], num(m[6] == "" ? "-" : m[6]))
}

END {
  printf "\nvelk benchmark: %d cores, wrk %d threads, %d connections (%d for 64 MiB, %d for the %d-file listing), %s s per run, median of %d runs, %d files, server time_zone %s\n\n", cores, threads, conns, big, list_conns, files, duration, reps, files, zone
  printf "| %-44s | %-7s | %-40s | %10s | %9s | %9s | %13s | %9s | %-30s | %6s |\n", "scenario", "server", "target", "req/s", "p50", "p99", "transfer", "CPU/req", "peak RSS (idle) after", "errors"
  printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------------------------", "---------", "------------------------------------------", "------------", "-----------", "-----------", "---------------", "-----------", "--------------------------------", "--------"
  for (i = 1; i <= count; i++) {
    k = order[i]
    id = id_of[k]
    med_rps[k] = median(rps[k]); med_p50[k] = median(p50[k]); med_p99[k] = median(p99[k]); med_bps[k] = median(bps[k])
    med_cpu[k] = median(cpus[k])
    by[id, server_of[k]] = k
    if (id ~ /^sweep_/) continue
    rss = "-"
    if (server_of[k] == "velk" && id in peak)
      rss = sprintf("%.1f MiB (%.1f) %.1f", peak[id] / 1024, idle[k] / 1024, after_load[id] / 1024)
    tgt = server_of[k] == "velk" ? target_of(id) : "reference"
    printf "| %-44s | %-7s | %-40s | %10.0f | %9s | %9s | %13s | %9s | %-30s | %6d |\n", title[k], server_of[k], tgt, med_rps[k], latency(med_p50[k]), latency(med_p99[k]), mib(med_bps[k]), cpu(med_cpu[k]), rss, errors[k]
  }

  sweep_rows = 0
  for (i = 1; i <= count; i++) {
    k = order[i]
    if (id_of[k] !~ /^sweep_tiny_/ || server_of[k] != "velk") continue
    if (!sweep_rows++) {
      print "\nconnections sweep (median of the runs):\n"
      printf "| %11s | %15s | %9s | %16s | %9s | %11s | %14s | %15s | %10s | %18s | %9s | %6s |\n", "connections", "velk tiny req/s", "p99", "nginx tiny req/s", "p99", "velk/nginx", "velk raw req/s", "nginx raw req/s", "velk/nginx", "velk listing req/s", "p99", "errors"
      print "|-------------|-----------------|-----------|------------------|-----------|-------------|----------------|-----------------|------------|--------------------|-----------|--------|"
    }
    n = substr(id_of[k], 12)
    vt = k; nt = by["sweep_tiny_" n, "nginx"]; vl = by["sweep_list_" n, "velk"]
    vr = by["sweep_raw_" n, "velk"]; nr = by["sweep_raw_" n, "nginx"]
    printf "| %11s | %15.0f | %9s | %16.0f | %9s | %11.2f | %14.0f | %15.0f | %10.2f | %18.0f | %9s | %6d |\n", n, med_rps[vt], latency(med_p99[vt]), med_rps[nt], latency(med_p99[nt]), med_rps[nt] ? med_rps[vt] / med_rps[nt] : 0, med_rps[vr], med_rps[nr], med_rps[nr] ? med_rps[vr] / med_rps[nr] : 0, med_rps[vl], latency(med_p99[vl]), errors[vt] + errors[vl] + errors[vr]
  }
  if (idle_line != "")
    printf "\n%s idle keep-alive connections (%s): %d threads, RSS %.1f MiB (idle before: %.1f MiB), probe p99 %s, probe errors %d\n", idle_count, idle_line, idle_threads, idle_rss / 1024, idle_base / 1024, latency(idle_p99), idle_probe_errors
  if (soak_s != "")
    printf "\nsoak, 1000 connections for %d s: %.0f req/s, p99 %s, %d errors, RSS after 30 s %.1f MiB, at the end %.1f MiB\n", soak_s, soak_rps, latency(soak_p99), soak_errors, soak_rss30 / 1024, soak_end / 1024

  print "\nratios (velk / reference, from this run):"
  if ((("tiny", "velk") in by) && (("tiny", "nginx") in by)) {
    ratio("tiny reply req/s vs nginx return 200", med_rps[by["tiny", "velk"]] / med_rps[by["tiny", "nginx"]], 1.0, "min")
    ratio("tiny reply p99 vs nginx", med_p99[by["tiny", "velk"]] / med_p99[by["tiny", "nginx"]], 1.5, "max")
    if (med_cpu[by["tiny", "nginx"]] > 0)
      ratio("tiny reply CPU per request vs nginx", med_cpu[by["tiny", "velk"]] / med_cpu[by["tiny", "nginx"]], 1.2, "max")
  }
  if ((("static_index", "velk") in by) && (("static_index", "nginx") in by))
    ratio("static index req/s vs nginx", med_rps[by["static_index", "velk"]] / med_rps[by["static_index", "nginx"]], 0.9, "min")
  if ((("static_100k", "velk") in by) && (("static_100k", "nginx") in by))
    ratio("static 100 KiB req/s vs nginx", med_rps[by["static_100k", "velk"]] / med_rps[by["static_100k", "nginx"]], 0.9, "min")
  if ((("static_range", "velk") in by) && (("static_range", "nginx") in by))
    ratio("static one range req/s vs nginx", med_rps[by["static_range", "velk"]] / med_rps[by["static_range", "nginx"]], 0.9, "min")
  if ((("raw_1m", "velk") in by) && (("raw_1m", "nginx") in by))
    ratio("raw 1 MiB req/s vs nginx", med_rps[by["raw_1m", "velk"]] / med_rps[by["raw_1m", "nginx"]], 0.8, "min")
  if ((("raw_range", "velk") in by) && (("raw_1k", "velk") in by))
    ratio("raw 4,000-byte range req/s vs velk raw 1 KiB", med_rps[by["raw_range", "velk"]] / med_rps[by["raw_1k", "velk"]], 0.95, "min")
  if ((("raw_64m", "velk") in by) && (("raw_64m", "nginx") in by)) {
    ratio("raw 64 MiB transfer vs nginx", med_bps[by["raw_64m", "velk"]] / med_bps[by["raw_64m", "nginx"]], 0.8, "min")
    ratio("raw 64 MiB peak RSS above idle (MiB)", (peak["raw_64m"] - idle[by["raw_64m", "velk"]]) / 1024, 32, "max")
  }
  if ((("list_big", "velk") in by) && (("list_big", "ceiling") in by)) {
    if (files >= 100000) {
      ratio("listing " files " files peak RSS above idle (MiB)", (peak["list_big"] - idle[by["list_big", "velk"]]) / 1024, 64, "max")
      ratio("listing " files " files RSS after / idle", after_load["list_big"] / idle[by["list_big", "velk"]], 1.1, "max")
    } else {
      ratio("listing " files " files vs database alone", med_rps[by["list_big", "velk"]] / med_rps[by["list_big", "ceiling"]], 0.8, "min")
      if (files == 1000) ratio("listing 1000 files CPU µs/req (absolute)", med_cpu[by["list_big", "velk"]], 500, "max")
    }
  }
  if ((("list_small", "velk") in by) && (("list_small", "ceiling") in by))
    ratio("listing 10 files vs database alone", med_rps[by["list_small", "velk"]] / med_rps[by["list_small", "ceiling"]], 0.8, "min")
  if (idle_line != "") {
    ratio(idle_count " idle: OS threads (limit cores + 8)", idle_threads, cores + 8, "max")
    ratio(idle_count " idle: RSS above idle (MiB)", (idle_rss - idle_base) / 1024, 150, "max")
    ratio(idle_count " idle: probe p99 (ms)", idle_p99 / 1000, 5, "max")
  }
  if (soak_s != "") {
    ratio("soak: errors", soak_errors, 0, "max")
    ratio("soak: RSS change after 30 s (fraction)", (soak_end > soak_rss30 ? soak_end - soak_rss30 : soak_rss30 - soak_end) / soak_rss30, 0.10, "max")
  }
  print "\nother ratios (no target):"
  for (i = 1; i <= count; i++) {
    k = order[i]
    id = id_of[k]
    if (server_of[k] != "velk" || id ~ /^sweep_/ || id == "tiny" || id == "static_index" || id == "static_100k" || id == "static_range" || id == "raw_1m" || id == "raw_64m" || id == "list_big" || id == "list_small") continue
    for (j = 1; j <= count; j++) {
      r = order[j]
      if (id_of[r] == id && server_of[r] != "velk")
        printf "  %-46s %7.2f\n", title[k] " req/s vs " server_of[r], med_rps[k] / med_rps[r]
    }
  }

  printf "{\n  \"machine\": {\"cores\": %d, \"wrk_threads\": %d, \"connections\": %d, \"big_file_connections\": %d, \"seconds_per_run\": %s, \"runs\": %d, \"files\": %d, \"server_time_zone\": \"%s\"},\n", cores, threads, conns, big, duration, reps, files, zone > json
  print "  \"scenarios\": [" > json
  for (i = 1; i <= count; i++) {
    k = order[i]
    id = id_of[k]
    printf "    {\"id\": \"%s\", \"title\": \"%s\", \"server\": \"%s\", \"requests_per_s\": %s, \"p50_us\": %s, \"p99_us\": %s, \"bytes_per_s\": %s, \"errors\": %d, \"cpu_us_per_request\": %s, \"idle_rss_kib\": %s, \"peak_rss_kib\": %s, \"rss_after_kib\": %s, \"runs\": [%s]}%s\n", id, title[k], server_of[k], num(med_rps[k]), num(med_p50[k]), num(med_p99[k]), num(med_bps[k]), errors[k], num(med_cpu[k]), server_of[k] == "velk" ? idle[k] + 0 : "null", server_of[k] == "velk" && (id in peak) ? peak[id] + 0 : "null", server_of[k] == "velk" && (id in after_load) ? after_load[id] + 0 : "null", raw[k], i < count ? "," : "" > json
  }
  print "  ],\n  \"targets\": [\n" targets "\n  ]\n}" > json
  print "\nwritten: bench/out/results.json"
}
