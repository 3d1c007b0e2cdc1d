"""Each provider protocol of the client layer against the fake provider: answers, tool calls,
structured answers, errors and time-outs, with path, authentication and usage."""
import json

import httpx
import pytest
from pydantic import BaseModel

import fake_llm as fk
from fake_llm import Reply


class Lookup(BaseModel):
    """Looks a term up."""

    q: str


class Verdict(BaseModel):
    answer: str
    has_answer: bool


def openai(url):
    from langchain_openai import ChatOpenAI
    return ChatOpenAI(model="gpt-test", api_key="sk-o", temperature=0.5)


def compatible(url):
    from langchain_openai import ChatOpenAI
    return ChatOpenAI(model="gpt-test", api_key="sk-c", base_url=url + "/compat/v1/", temperature=0)


def azure(url):
    from langchain_openai import AzureChatOpenAI
    return AzureChatOpenAI(azure_endpoint=url, api_version="2024-10-21", azure_deployment="dep 1", api_key="az-key",
                           temperature=0)


def mistral(url):
    from langchain_mistralai import ChatMistralAI
    return ChatMistralAI(model="gpt-test", api_key="mk", temperature=0)


def anthropic(url):
    from langchain_anthropic import ChatAnthropic
    return ChatAnthropic(model="claude-test", api_key="ak", temperature=0)


def gemini(url):
    from langchain_google_genai import ChatGoogleGenerativeAI
    return ChatGoogleGenerativeAI(model="gemini-test", google_api_key="gk", temperature=0)


def ollama(url):
    from langchain_ollama import ChatOllama
    return ChatOllama(model="llama-test", base_url=url)


def watsonx(url):
    from langchain_ibm import ChatWatsonx
    return ChatWatsonx(model_id="gpt-test", apikey="wk", url=url, project_id="p1",
                       params={"decoding_method": "greedy", "max_new_tokens": 500, "temperature": 0.7})


def bedrock(url):
    from langchain_aws import ChatBedrockConverse
    return ChatBedrockConverse(model="anthropic.claude-v2:1", region_name="eu-west-1", temperature=0)


CC = dict(answer=lambda t: fk.chat_completion(t), tool=lambda n, a: fk.chat_completion(None, [(n, a)]),
          model="gpt-test")
PROTOCOLS = {
    "openai": dict(CC, make=openai, path="/v1/chat/completions", auth=("authorization", "Bearer sk-o")),
    "compatible": dict(CC, make=compatible, path="/compat/v1/chat/completions", auth=("authorization", "Bearer sk-c")),
    "azure": dict(CC, make=azure, path="/openai/deployments/dep%201/chat/completions", auth=("api-key", "az-key"),
                  query={"api-version": "2024-10-21"}, model="dep 1"),
    "mistral": dict(CC, make=mistral, path="/v1/chat/completions", auth=("authorization", "Bearer mk")),
    "watsonx": dict(CC, make=watsonx, path="/ml/v1/text/chat", auth=("authorization", "Bearer iam-token")),
    "anthropic": dict(make=anthropic, path="/v1/messages", auth=("x-api-key", "ak"), model="claude-test",
                      answer=lambda t: fk.anthropic_message(t), tool=lambda n, a: fk.anthropic_message(None, (n, a))),
    "gemini": dict(make=gemini, path="/v1beta/models/gemini-test:generateContent", auth=("x-goog-api-key", "gk"),
                   model="gemini-test", answer=lambda t: fk.gemini_answer(t),
                   tool=lambda n, a: fk.gemini_answer(None, (n, a))),
    "ollama": dict(make=ollama, path="/api/chat", auth=None, model="llama-test",
                   answer=lambda t: fk.ollama_chat(t), tool=lambda n, a: fk.ollama_chat("", (n, a))),
    "bedrock": dict(make=bedrock, path="/eu-west-1/model/anthropic.claude-v2%3A1/converse", model="anthropic.claude-v2:1",
                    auth=("authorization", "AWS4-HMAC-SHA256 Credential=AKIDTEST/"),
                    answer=lambda t: fk.bedrock_converse(t), tool=lambda n, a: fk.bedrock_converse(None, (n, a))),
}


@pytest.fixture
def aws_env(monkeypatch):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDTEST")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "secret")
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)


@pytest.fixture
def provider(request, llm_hosts, aws_env):
    p = PROTOCOLS[request.param]
    llm_hosts.route("POST", "/identity/token", {"access_token": "iam-token", "expires_in": 3600})
    return p, p["make"](llm_hosts.url), llm_hosts


def check_request(p, request):
    assert request.path == p["path"]
    if p["auth"]:
        name, value = p["auth"]
        assert request.headers[name].startswith(value)
    for k, v in p.get("query", {}).items():
        assert request.query[k] == v


@pytest.mark.parametrize("provider", list(PROTOCOLS), indirect=True)
def test_answer_with_usage(provider):
    from langchain_core.callbacks import get_usage_metadata_callback

    p, model, fake = provider
    fake.route("POST", p["path"], p["answer"]("Paris"))
    with get_usage_metadata_callback() as usage:
        reply = model.invoke([("system", "Be brief."), ("human", "Capital of France?")])
    assert reply.content == "Paris" and reply.tool_calls == []
    assert reply.usage_metadata == {"input_tokens": 11, "output_tokens": 7, "total_tokens": 18}
    assert list(usage.usage_metadata.values()) == [{"input_tokens": 11, "output_tokens": 7, "total_tokens": 18}]
    request = fake.last(p["path"].split("/")[-1])
    check_request(p, request)
    body = json.dumps(request.json)
    assert "Be brief." in body and "Capital of France?" in body
    assert not any(secret in json.dumps(request.json) for secret in ("sk-o", "ak", "gk", "wk", "mk"))


@pytest.mark.parametrize("provider", list(PROTOCOLS), indirect=True)
def test_tool_call(provider):
    p, model, fake = provider
    fake.route("POST", p["path"], p["tool"]("Lookup", {"q": "eiffel"}))
    reply = model.bind_tools([Lookup]).invoke("find eiffel")
    assert [(c["name"], c["args"]) for c in reply.tool_calls] == [("Lookup", {"q": "eiffel"})]
    assert "Lookup" in json.dumps(fake.last(p["path"].split("/")[-1]).json)


@pytest.mark.parametrize("provider", list(PROTOCOLS), indirect=True)
def test_structured_answer(provider):
    p, model, fake = provider
    if p["make"] in (anthropic, bedrock, watsonx):
        fake.route("POST", p["path"], p["tool"]("Verdict", {"answer": "42", "has_answer": True}))
    else:
        fake.route("POST", p["path"], p["answer"]('{"answer": "42", "has_answer": true}'))
    assert model.with_structured_output(Verdict).invoke("meaning?") == Verdict(answer="42", has_answer=True)
    fake.route("POST", p["path"], p["answer"]("no json here"))
    with pytest.raises(ValueError):
        model.with_structured_output(Verdict).invoke("meaning?")


@pytest.mark.parametrize("provider", list(PROTOCOLS), indirect=True)
def test_error_status_names_status_and_message_only(provider):
    from langchain_core.exceptions import ProviderAPIError

    p, model, fake = provider
    fake.route("POST", p["path"], Reply(401, json={"error": {"message": "invalid credentials"}}))
    with pytest.raises(ProviderAPIError) as info:
        model.invoke("hi")
    assert info.value.status_code == 401 and "invalid credentials" in str(info.value)
    assert not any(s in str(info.value) for s in ("sk-o", "sk-c", "az-key", "ak", "gk", "wk", "mk", "secret"))
    fake.route("POST", p["path"], Reply(200, body="<html>"))
    with pytest.raises(ProviderAPIError):
        model.invoke("hi")


@pytest.mark.parametrize("provider", ["openai", "anthropic", "ollama"], indirect=True)
def test_timeout(provider):
    p, model, fake = provider
    model.timeout = 0.2
    model.close()
    fake.route("POST", p["path"], Reply(json=p["answer"]("late"), delay=0.6))
    with pytest.raises(httpx.TimeoutException):
        model.invoke("hi")


def test_invalid_tool_arguments(llm_hosts):
    from langchain_openai import ChatOpenAI

    llm_hosts.route("POST", "/v1/chat/completions",
                    fk.chat_completion(None, [("Lookup", "{not json"), ("Lookup", '{"q": "ok"}')]))
    reply = ChatOpenAI(model="m", api_key="k").bind_tools([Lookup]).invoke("x")
    assert reply.tool_calls[0]["args"] == {"q": "ok"}
    assert reply.invalid_tool_calls[0]["args"] == "{not json" and reply.invalid_tool_calls[0]["name"] == "Lookup"


def test_tool_objects_and_schema_dicts(llm_hosts):
    from langchain_openai import ChatOpenAI

    class Tool:
        name = "search"
        description = "Searches."
        args_schema = Lookup

    llm_hosts.route("POST", "/v1/chat/completions", fk.chat_completion("ok"))
    ChatOpenAI(model="m", api_key="k").bind_tools(
        [Tool(), {"name": "calc", "description": "Adds.", "parameters": {"type": "object", "properties": {}}}],
        tool_choice="calc").invoke("x")
    body = llm_hosts.last("/chat/completions").json
    assert [t["function"]["name"] for t in body["tools"]] == ["search", "calc"]
    assert body["tools"][0]["function"]["parameters"]["properties"] == {"q": {"title": "Q", "type": "string"}}
    assert body["tool_choice"] == {"type": "function", "function": {"name": "calc"}}


def test_request_shapes(llm_hosts, aws_env):
    """Provider-specific details of the requests sent."""
    from langchain_anthropic import ChatAnthropic
    from langchain_openai import ChatOpenAI

    llm_hosts.route("POST", "/v1/chat/completions", fk.chat_completion("ok"))
    ChatOpenAI(model="m", api_key="k").invoke("x")
    assert "temperature" not in llm_hosts.last("/chat/completions").json
    llm_hosts.route("POST", "/v1/messages", fk.anthropic_message("ok"))
    ChatAnthropic(model="c", api_key="k").invoke([("system", "S1"), ("human", "x"), ("system", "S2")])
    sent = llm_hosts.last("/v1/messages")
    assert sent.json["system"] == "S1\n\nS2" and sent.json["max_tokens"] == 1024
    assert [m["role"] for m in sent.json["messages"]] == ["user"]
    assert sent.headers["anthropic-version"] == "2023-06-01"


def test_watsonx_token_is_exchanged_once(llm_hosts):
    llm_hosts.route("POST", "/identity/token", {"access_token": "iam-token", "expires_in": 3600})
    llm_hosts.route("POST", "/ml/v1/text/chat", fk.chat_completion("ok"))
    model = watsonx(llm_hosts.url)
    model.invoke("a")
    model.invoke("b")
    token_requests = [r for r in llm_hosts.requests if r.path == "/identity/token"]
    assert len(token_requests) == 1 and b"apikey=wk" in token_requests[0].body
    chat = llm_hosts.last("/ml/v1/text/chat")
    assert chat.query["version"] and chat.json["max_tokens"] == 500 and chat.json["temperature"] == 0
    assert chat.json["project_id"] == "p1" and chat.json["model_id"] == "gpt-test"


@pytest.mark.parametrize("build", ["ollama", "watsonx"])
def test_plain_llms_report_to_configure_hooks(llm_hosts, build):
    from contextvars import ContextVar

    from langchain_core.callbacks import BaseCallbackHandler, get_usage_metadata_callback
    from langchain_core.tracers.context import register_configure_hook

    class Legacy(BaseCallbackHandler):
        def __init__(self):
            self.outputs = []

        def on_llm_end(self, response, **kwargs):
            self.outputs.append((response.llm_output, response.generations[0][0].generation_info))

    var = ContextVar("legacy_test_handler", default=None)
    register_configure_hook(var, True)
    if build == "ollama":
        from langchain_ollama.llms import OllamaLLM
        llm = OllamaLLM(model="llama-test", base_url=llm_hosts.url)
        llm_hosts.route("POST", "/api/generate", {"response": "done", "prompt_eval_count": 3, "eval_count": 4})
        expected = {"prompt_eval_count": 3, "eval_count": 4}
    else:
        from langchain_ibm import WatsonxLLM
        llm = WatsonxLLM(model_id="g", apikey="wk", url=llm_hosts.url, project_id="p", params={})
        llm_hosts.route("POST", "/identity/token", {"access_token": "t", "expires_in": 3600})
        llm_hosts.route("POST", "/ml/v1/text/generation", {"results": [
            {"generated_text": "done", "input_token_count": 3, "generated_token_count": 4}]})
        expected = {"input_token_count": 3, "generated_token_count": 4}
    handler = Legacy()
    token = var.set(handler)
    try:
        with get_usage_metadata_callback() as usage:
            assert llm.invoke("go") == "done"
    finally:
        var.reset(token)
    assert handler.outputs == [({"token_usage": expected, "model_name": llm.model if build == "ollama" else "g"},
                                expected)]
    assert usage.usage_metadata == {}
    llm.invoke("again")  # the hook's variable is unset here: nothing more reaches the handler
    assert len(handler.outputs) == 1


def test_pandasai_client(llm_hosts):
    from pandasai_openai import OpenAI

    llm_hosts.route("POST", "/v1/chat/completions", fk.chat_completion("df.head()"))
    llm = OpenAI(model="gpt-4o-mini", api_token="pk")
    assert llm.type == "openai" and llm.call("write code") == "df.head()"
    sent = llm_hosts.last("/chat/completions")
    assert sent.headers["authorization"] == "Bearer pk" and sent.json["model"] == "gpt-4o-mini"


@pytest.mark.parametrize("build", [
    lambda: __import__("langchain_openai").ChatOpenAI(model="m", api_key=None),
    lambda: __import__("langchain_openai").AzureChatOpenAI(azure_endpoint="", api_version="v", azure_deployment="d",
                                                           api_key="k"),
    lambda: __import__("langchain_ibm").ChatWatsonx(model_id="m", apikey="k", url="https://x", project_id=""),
    lambda: __import__("langchain_anthropic").ChatAnthropic(model="m", api_key=None),
    lambda: __import__("langchain_google_genai").ChatGoogleGenerativeAI(model="m", google_api_key=None),
    lambda: __import__("pandasai_openai").OpenAI(model="m", api_token=None),
])
def test_missing_credentials_refused_when_built(build):
    with pytest.raises(ValueError):
        build()


def test_sigv4_equals_botocore():
    import datetime as dt

    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    from langchain_aws import sigv4_headers

    url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-v2%3A1/converse?b=2&a=x%20y"
    body = b'{"messages": []}'
    for token in (None, "session-token"):
        request = AWSRequest(method="POST", url=url, data=body, headers={"content-type": "application/json"})
        signer = SigV4Auth(Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG", token), "bedrock", "us-east-1")
        signer.add_auth(request)
        when = dt.datetime.strptime(request.headers["X-Amz-Date"], "%Y%m%dT%H%M%SZ").replace(tzinfo=dt.timezone.utc)
        ours = sigv4_headers("POST", url, body, "us-east-1", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG", token,
                             now=when, extra_headers={"content-type": "application/json"})
        assert ours["authorization"] == request.headers["Authorization"]
        assert "%253A" in signer.canonical_request(request)
