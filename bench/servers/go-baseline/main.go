// The platform baseline of the HTTP comparison: the service's replies to the benchmark's
// requests, written the plain way on Go's standard library (net/http, encoding/json), with
// nothing else. No upstream, no tools/call, no key check: only what the benchmark asks for.
//
// GET /health answers the health shape of an unconnected service; POST /mcp answers
// initialize, notifications/initialized, ping and tools/list, and "method not found" for the
// rest. The tool catalogue is built again on every tools/list, as a server holding no cache
// would. encoding/json writes map keys sorted, so the replies are byte for byte the service's.
//
// Listens on 127.0.0.1:$PORT (default 3203).
package main

import (
	"encoding/json"
	"io"
	"log"
	"net/http"
	"os"
	"time"
)

const maxBody = 2 << 20

type request struct {
	ID     json.RawMessage `json:"id"`
	Method string          `json:"method"`
}

type rpcError struct {
	Code    int    `json:"code"`
	Message string `json:"message"`
	Data    string `json:"data,omitempty"`
}

// The field order is the order on the wire.
type response struct {
	JSONRPC string    `json:"jsonrpc"`
	ID      any       `json:"id,omitempty"`
	Result  any       `json:"result,omitempty"`
	Error   *rpcError `json:"error,omitempty"`
}

type tool struct {
	Name        string         `json:"name"`
	Description string         `json:"description"`
	InputSchema map[string]any `json:"inputSchema"`
	Annotations map[string]any `json:"annotations"`
}

type object = map[string]any

func inputSchema(properties object, required ...string) object {
	s := object{"type": "object", "properties": properties, "additionalProperties": false}
	if len(required) > 0 {
		s["required"] = required
	}
	return s
}

func bounded(def, max int) object {
	return object{"type": "integer", "default": def, "minimum": 1, "maximum": max}
}

func catalogue() []tool {
	readOnly := object{"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, "openWorldHint": false}
	projectID := object{"type": "integer"}
	return []tool{
		{"basecamp_list_projects", "List visible Basecamp projects. Read-only.", inputSchema(object{
			"status": object{"type": "string", "enum": []string{"active", "archived", "trashed"}, "default": "active"},
			"limit":  bounded(50, 100),
		}), readOnly},
		{"basecamp_find_project", "Find Basecamp projects by partial name. Read-only.", inputSchema(object{
			"query": object{"type": "string", "description": "Partial project name"},
		}, "query"), readOnly},
		{"basecamp_get_open_todos", "Get incomplete to-dos for a project, including assignees and due dates. Read-only.",
			inputSchema(object{"project_id": projectID, "limit": bounded(100, 200)}, "project_id"), readOnly},
		{"basecamp_get_overdue_todos", "Get incomplete project to-dos whose due date is before today. Read-only.",
			inputSchema(object{"project_id": projectID}, "project_id"), readOnly},
		{"basecamp_get_recent_messages", "Get recent message-board posts for a project. Read-only.",
			inputSchema(object{"project_id": projectID, "limit": bounded(10, 50)}, "project_id"), readOnly},
		{"basecamp_get_recent_activity", "Get recent activity events for a project. Read-only.",
			inputSchema(object{"project_id": projectID, "days": bounded(7, 90), "limit": bounded(50, 100)}, "project_id"), readOnly},
		{"basecamp_project_status", "Produce a compact live status snapshot: open/overdue to-dos, recent messages, and recent activity. Read-only.",
			inputSchema(object{"project_id": projectID}, "project_id"), readOnly},
	}
}

// writeJSON ends the body with a newline, as the service does.
func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

func health(w http.ResponseWriter, _ *http.Request) {
	writeJSON(w, http.StatusOK, object{
		"ok": true, "service": "quillmere", "connected": false, "account": "",
		"time": time.Now().UTC().Format(time.RFC3339),
	})
}

func mcp(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		w.Header().Set("Allow", "POST")
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	body, err := io.ReadAll(io.LimitReader(r.Body, maxBody))
	if err != nil {
		writeJSON(w, http.StatusOK, response{JSONRPC: "2.0", Error: &rpcError{-32700, "Parse error", err.Error()}})
		return
	}
	var req request
	if err := json.Unmarshal(body, &req); err != nil {
		writeJSON(w, http.StatusOK, response{JSONRPC: "2.0", Error: &rpcError{-32700, "Parse error", err.Error()}})
		return
	}
	var id any
	if len(req.ID) > 0 {
		_ = json.Unmarshal(req.ID, &id)
	}
	reply := response{JSONRPC: "2.0", ID: id}
	switch req.Method {
	case "initialize":
		reply.Result = object{
			"protocolVersion": "2025-06-18",
			"capabilities":    object{"tools": object{"listChanged": false}},
			"serverInfo":      object{"name": "quillmark", "version": "1.0.0"},
		}
	case "notifications/initialized":
		w.WriteHeader(http.StatusAccepted)
		return
	case "ping":
		reply.Result = object{}
	case "tools/list":
		reply.Result = object{"tools": catalogue()}
	default:
		reply.Error = &rpcError{-32601, "Method not found", req.Method}
	}
	writeJSON(w, http.StatusOK, reply)
}

func main() {
	port := os.Getenv("PORT")
	if port == "" {
		port = "3203"
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/health", health)
	mux.HandleFunc("/mcp", mcp)
	server := &http.Server{
		Addr:              "127.0.0.1:" + port,
		Handler:           mux,
		ReadHeaderTimeout: 10 * time.Second,
		IdleTimeout:       120 * time.Second,
	}
	log.Fatal(server.ListenAndServe())
}
