// The "templates" section as the shipped schema declares it.
#pragma once

// The section's schema as a raw string literal, so its quotes and line breaks need no escaping. It
// declares one global setting, the template directory, and a rule element whose ten fields carry n
// from 0 to 9 in declaration order. Their defaults are: enabled true, code -1, suppress 0, parse
// true, and empty text or lists elsewhere. The subsection entry ties the repeated "template" list
// to that rule element. The desc texts state the behaviour the tests check: built-in names win,
// the first matching rule wins, and HTML escaping applies only to text/html pages.
static const char kTemplatesSchema[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<section>
  <templates>
    <comment>Templates</comment>
    <desc>Pages the proxy answers with itself. Built-in pages cannot be replaced; rules add pages of other names, read from files.</desc>
    <global>
      <path n="0">
        <comment>Template directory</comment>
        <value/>
        <type>STRING</type>
        <desc>Directory of template files named by a relative path; empty: file names are used as given.</desc>
      </path>
    </global>
    <template>
      <template>
        <enabled n="0">
          <comment>Enabled</comment>
          <value>true</value>
          <type>BOOL</type>
          <desc>Whether this rule is used.</desc>
        </enabled>
        <comment n="1">
          <comment>Comment</comment>
          <value/>
          <type>STRING</type>
          <desc>A note about this rule.</desc>
        </comment>
        <usergroups n="2">
          <comment>User groups</comment>
          <value/>
          <type>STRING_LIST</type>
          <desc>Comma separated directory groups this rule applies to; a name starting with ! excludes that group. Empty: every user.</desc>
        </usergroups>
        <profiles n="3">
          <comment>Profiles</comment>
          <value/>
          <type>STRING_LIST</type>
          <desc>Comma separated profiles this rule applies to; a name starting with ! excludes that profile. Empty: every request.</desc>
        </profiles>
        <name n="4">
          <comment>Name</comment>
          <value/>
          <type>STRING</type>
          <desc>Name of the page, compared ignoring case.</desc>
        </name>
        <file n="5">
          <comment>File</comment>
          <value/>
          <type>STRING</type>
          <desc>File holding the page; relative to the template directory unless it starts with /.</desc>
        </file>
        <mime n="6">
          <comment>MIME type</comment>
          <value/>
          <type>STRING</type>
          <desc>Content type of the page; empty: text/plain. Variables are HTML-escaped in text/html pages.</desc>
        </mime>
        <code n="7">
          <comment>Response code</comment>
          <value>-1</value>
          <type>INT</type>
          <desc>Status sent with the page; -1 keeps the status the proxy chose.</desc>
        </code>
        <suppress n="8">
          <comment>Suppress</comment>
          <value>0</value>
          <type>INT</type>
          <desc>When not 0 the rule yields no page.</desc>
        </suppress>
        <parse n="9">
          <comment>Substitute variables</comment>
          <value>true</value>
          <type>BOOL</type>
          <desc>Replace @NAME@ with the request's variables and @@ with @.</desc>
        </parse>
      </template>
    </template>
    <subsection>
      <template>
        <comment>Templates</comment>
        <template>template</template>
        <desc>The first enabled rule whose name, user groups and profiles match gives the page.</desc>
      </template>
    </subsection>
  </templates>
</section>
)";
