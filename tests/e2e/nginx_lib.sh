# Shared pieces of the end-to-end tests with nginx in front of gateways (sourced after
# lib.sh, inside the namespace): a test certificate authority made with the openssl command
# line, gateways started on ports of their choice, nginx terminating TLS and balancing the
# WebSocket connections over them, and Chromium's trust in the test authority.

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

# e2e_start_nginx WORK NAME PORT SITE BUILD UPSTREAM...: nginx on 127.0.0.1:PORT for the
# host name NAME with TLS from e2e_make_ca, serving the files of SITE (and of BUILD under
# /demo/build/, where the demo page looks for its guest), and passing /bridge and /healthz to
# the gateways at the UPSTREAM addresses (host:port), least connections first. A gateway that
# refuses the connection is skipped for 10 s and the next one tried. Its files are in
# WORK/nginx; sets E2E_NGINX_PID.
e2e_start_nginx() {
    local work=$1 name=$2 port=$3 site=$4 build=$5
    shift 5
    local dir=$work/nginx upstream servers=""
    mkdir -p "$dir/temp"
    for upstream in "$@"; do
        servers+="        server $upstream max_fails=1 fail_timeout=10s;"$'\n'
    done
    cat >"$dir/nginx.conf" <<CONF
daemon off;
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
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
            # A guest's session may be quiet for long; the gateway has its own limits.
            proxy_read_timeout 1h;
            proxy_send_timeout 1h;
            proxy_buffering off;
        }
        location = /healthz {
            proxy_pass http://veskar_gateways;
        }
    }
}
CONF
    nginx -t -c "$dir/nginx.conf" >"$dir/check.log" 2>&1 || {
        e2e_dump "$dir/check.log"
        e2e_fail "nginx refused its configuration"
    }
    e2e_background nginx -c "$dir/nginx.conf"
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
