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
#
# For a web site's set-up with TLS (below): a test certificate authority made with the
# openssl command line, Chromium's trust in it, gateways on ports of their choice, and nginx
# serving a site over https and balancing /bridge over several gateways.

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

# e2e_make_ca WORK NAME...: a root and an intermediate in WORK/ca, and a certificate for the
# DNS names given (the first is also its CN) signed by the intermediate. Sets E2E_CA_ROOT
# (the root alone, for clients), E2E_CA_CHAIN (the server's certificate, then the
# intermediate) and E2E_CA_KEY (its unencrypted key).
e2e_make_ca() {
    local work=$1
    shift
    local dir=$work/ca alt="" name
    for name in "$@"; do
        alt+="${alt:+,}DNS:$name"
    done
    mkdir -p "$dir"
    {
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout "$dir/root.key" -out "$dir/root.pem" -days 3 -subj "/CN=veskar e2e root" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
                -keyout "$dir/intermediate.key" -out "$dir/intermediate.csr" \
                -subj "/CN=veskar e2e intermediate" \
                -addext basicConstraints=critical,CA:TRUE,pathlen:0 \
                -addext keyUsage=critical,keyCertSign,cRLSign &&
            openssl x509 -req -in "$dir/intermediate.csr" -CA "$dir/root.pem" -CAkey "$dir/root.key" \
                -CAcreateserial -copy_extensions copyall -days 3 -out "$dir/intermediate.pem" &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
                -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=$1" \
                -addext "subjectAltName=$alt" -addext basicConstraints=CA:FALSE \
                -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=serverAuth &&
            openssl x509 -req -in "$dir/server.csr" -CA "$dir/intermediate.pem" \
                -CAkey "$dir/intermediate.key" -CAcreateserial -copy_extensions copyall -days 2 \
                -out "$dir/server.pem"
    } >"$dir/openssl.log" 2>&1 || {
        e2e_dump "$dir/openssl.log"
        e2e_fail "could not make the test certificate authority"
    }
    cat "$dir/server.pem" "$dir/intermediate.pem" >"$dir/server.chain.pem"
    E2E_CA_ROOT=$dir/root.pem
    E2E_CA_CHAIN=$dir/server.chain.pem
    E2E_CA_KEY=$dir/server.key
}

# e2e_trust_ca HOME ROOT: Chromium started with this HOME trusts ROOT for web sites (its
# certificate store is HOME/.pki/nssdb), and checks names and chains as it would for any
# other authority.
e2e_trust_ca() {
    local home=$1 root=$2
    mkdir -p "$home/.pki/nssdb"
    if ! certutil -d "sql:$home/.pki/nssdb" -N --empty-password ||
        ! certutil -d "sql:$home/.pki/nssdb" -A -t "C,," -n "veskar e2e root" -i "$root"; then
        e2e_fail "could not make Chromium trust the test authority"
    fi
}

# e2e_start_gateway_at BIN WORK NAME PORT ARGS...: a gateway on 127.0.0.1:PORT with more
# options, its output in WORK/NAME.out and WORK/NAME.err; sets E2E_GATEWAY_PID. Waits for
# its banner, whatever token line it shows.
e2e_start_gateway_at() {
    local gateway=$1 work=$2 name=$3 port=$4
    shift 4
    e2e_background "$gateway" --port "$port" "$@" >"$work/$name.out" 2>"$work/$name.err"
    E2E_GATEWAY_PID=${E2E_PIDS[-1]}
    if ! e2e_wait_for_line "$work/$name.out" '^Gateway URL: ' 15; then
        e2e_dump "$work/$name.out" "$work/$name.err"
        e2e_fail "gateway $name printed no banner within 15 s"
    fi
    e2e_log "gateway $name listening on 127.0.0.1:$port"
}

# e2e_start_nginx_site WORK NAME PORT SITE BUILD UPSTREAM...: nginx on 127.0.0.1:PORT for the
# host name NAME with TLS from e2e_make_ca, serving the files of SITE (and of BUILD under
# /demo/build/, where the demo page looks for its guest), and passing /bridge and /healthz to
# the gateways at the UPSTREAM addresses (host:port), least connections first, as
# docs/deploy.md configures it: a gateway that refuses the connection is skipped for 5 s and
# the next one tried. Its files are in WORK/nginx; sets E2E_NGINX_PID.
e2e_start_nginx_site() {
    local work=$1 name=$2 port=$3 site=$4 build=$5
    shift 5
    local dir=$work/nginx upstream servers=""
    mkdir -p "$dir/temp"
    for upstream in "$@"; do
        servers+="        server $upstream max_fails=1 fail_timeout=5s;"$'\n'
    done
    cat >"$dir/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events {
    worker_connections 1024;
}
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    types {
        text/html html;
        text/javascript js mjs;
        text/css css;
        application/wasm wasm;
        application/json json;
    }
    default_type application/octet-stream;

    # A WebSocket upgrade is passed on as one; anything else closes after its answer.
    map \$http_upgrade \$connection_upgrade {
        default upgrade;
        '' close;
    }
    upstream veskar_gateways {
        least_conn;
$servers    }
    server {
        listen 127.0.0.1:$port ssl;
        server_name $name;
        ssl_certificate $E2E_CA_CHAIN;
        ssl_certificate_key $E2E_CA_KEY;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $site;
        location /demo/build/ {
            alias $build/;
        }
        location = /bridge {
            proxy_pass http://veskar_gateways;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection \$connection_upgrade;
            proxy_set_header Host \$host;
            proxy_set_header X-Forwarded-For \$remote_addr;
            # A guest's session may be quiet for long; the gateway has its own limits.
            proxy_read_timeout 1d;
            proxy_send_timeout 1d;
            proxy_connect_timeout 3s;
            proxy_next_upstream error timeout;
            proxy_buffering off;
        }
        location = /healthz {
            proxy_pass http://veskar_gateways;
        }
    }
}
CONF
    "$(e2e_nginx_binary)" -t -p "$dir" -c "$dir/nginx.conf" >"$dir/check.log" 2>&1 || {
        e2e_dump "$dir/check.log"
        e2e_fail "nginx refused its configuration"
    }
    e2e_background "$(e2e_nginx_binary)" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' \
        >"$dir/nginx.out" 2>&1
    E2E_NGINX_PID=${E2E_PIDS[-1]}
    local i
    for ((i = 0; i < 100; i++)); do
        if curl -s -o /dev/null --cacert "$E2E_CA_ROOT" --resolve "$name:$port:127.0.0.1" \
            "https://$name:$port/"; then
            e2e_log "nginx serving https://$name:$port/"
            return 0
        fi
        sleep 0.1
    done
    e2e_dump "$dir/error.log"
    e2e_fail "nginx did not answer on port $port"
}
