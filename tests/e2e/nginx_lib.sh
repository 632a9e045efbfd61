# nginx as a reverse proxy in front of the gateway, for the end-to-end tests (sourced after
# lib.sh, inside the test's network namespace). The test starts its own nginx with its own
# configuration and files under WORK/nginx; the system's nginx service is never touched.
#
# e2e_start_nginx WORK PORT UPSTREAM_PORT [EXTRA_SERVER_LINES]
#   listens on 127.0.0.1:PORT and passes /bridge, WebSocket upgrade included, to
#   127.0.0.1:UPSTREAM_PORT. Every time-out stays at nginx's default (proxy_read_timeout and
#   proxy_send_timeout 60 s), as a proxy set up by the book has it. EXTRA_SERVER_LINES go
#   into the server block as they are (a TLS listener, say). Sets E2E_NGINX_URL to the
#   proxied bridge URL.

e2e_require_nginx() {
    [[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null ||
        e2e_fail "nginx not found: install package nginx (scripts/setup.sh e2e)"
}

e2e_nginx_binary() {
    if [[ -x /usr/sbin/nginx ]]; then
        echo /usr/sbin/nginx
    else
        command -v nginx
    fi
}

e2e_start_nginx() {
    local work=$1 port=$2 upstream=$3 extra=${4:-}
    local dir=$work/nginx
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
user root;
error_log $dir/error.log info;
pid $dir/nginx.pid;
events { worker_connections 256; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    map \$http_upgrade \$connection_upgrade {
        default upgrade;
        '' close;
    }
    server {
        listen 127.0.0.1:$port;
        $extra
        location /bridge {
            proxy_pass http://127.0.0.1:$upstream;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection \$connection_upgrade;
        }
    }
}
CONF
    e2e_background "$(e2e_nginx_binary)" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' \
        >"$dir/nginx.out" 2>&1
    local i
    for ((i = 0; i < 100; i++)); do
        if grep -q 'start worker process' "$dir/error.log" 2>/dev/null; then
            E2E_NGINX_URL="ws://127.0.0.1:$port/bridge"
            e2e_log "nginx listening on 127.0.0.1:$port, passing /bridge to 127.0.0.1:$upstream"
            return 0
        fi
        sleep 0.1
    done
    e2e_dump "$dir/nginx.out" "$dir/error.log"
    e2e_fail "nginx did not start"
}
